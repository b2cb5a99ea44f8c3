// Helpers for the office tests: scratch files and small ZIP packages written
// with libarchive, so that edge cases are built next to the test that uses
// them.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvel::office::testing {

inline std::filesystem::path scratch_dir(const std::string& name) {
    auto dir = std::filesystem::path(CORVEL_TEST_TMP) / "office" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using Parts = std::vector<std::pair<std::string, std::string>>;

// Writes a ZIP file holding `parts` in the given order ("store" or
// "deflate" entries).
// With a passphrase every entry is encrypted the traditional PKWARE way, as
// `zip -P` does.
inline void write_zip(const std::filesystem::path& path, const Parts& parts,
                      const char* compression = "deflate", const char* passphrase = nullptr) {
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                              &archive_write_free);
    archive_write_set_format_zip(a.get());
    archive_write_set_options(a.get(), (std::string("zip:compression=") + compression).c_str());
    if (passphrase != nullptr) {
        archive_write_set_options(a.get(), "zip:encryption=traditional");
        archive_write_set_passphrase(a.get(), passphrase);
    }
    archive_write_open_filename(a.get(), path.c_str());
    for (const auto& [name, data] : parts) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                        &archive_entry_free);
        archive_entry_set_pathname(e.get(), name.c_str());
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
        archive_write_header(a.get(), e.get());
        archive_write_data(a.get(), data.data(), data.size());
    }
    archive_write_close(a.get());
}

inline std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(CORVEL_SOURCE_DIR) / "tests/fixtures/office" / name;
}

inline std::filesystem::path shared_corpus() {
    return std::filesystem::path(CORVEL_SHARED_DIR) / "corpus";
}

}  // namespace corvel::office::testing
