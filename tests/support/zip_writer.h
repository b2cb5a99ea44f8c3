// Writes small ZIP files for tests with libarchive, including entry names
// no well-behaved tool would produce.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvel::testing {

struct ZipEntry {
    std::string name;
    std::string data;
};

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                                     &archive_write_free);
    archive_write_set_format_zip(a.get());
    archive_write_open_filename(a.get(), path.c_str());
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            &archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        const bool dir = !e.name.empty() && e.name.back() == '/';
        archive_entry_set_filetype(entry.get(), dir ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), dir ? 0 : static_cast<la_int64_t>(e.data.size()));
        archive_write_header(a.get(), entry.get());
        if (!dir && !e.data.empty()) archive_write_data(a.get(), e.data.data(), e.data.size());
    }
    archive_write_close(a.get());
}

inline std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a shell command line in `dir`, quietly; the archive tools
// (bsdtar, gzip, ...) write the fixtures that are not ZIP files.
inline int shell(const std::filesystem::path& dir, const std::string& command) {
    return std::system(("cd '" + dir.string() + "' && (" + command + ") >/dev/null 2>&1").c_str());
}

}  // namespace corvel::testing
