// Random access to the entries of a ZIP package (docx, xlsx, pptx) over
// libarchive's seekable ZIP reader, which trusts the central directory and
// decodes stored, deflate, bzip2 and zstd entries.
//
// libarchive reads archives as a stream of entries, so "open entry by name"
// is a scan: the reader keeps one cursor and rescans from the start only
// when an entry before the cursor is asked for. Readers that visit parts in
// archive order therefore read the package in a single pass.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvel::office {

// Upper bound on the decompressed size of one entry. OOXML parts are read
// whole into memory; a crafted entry (a "zip bomb") must not be able to take
// all of it. Real document.xml / sheet parts stay far below this.
inline constexpr std::size_t kMaxZipEntrySize = std::size_t{256} << 20;  // 256 MiB

struct ZipEntryRead {
    enum class Status { ok, open_failed, read_failed };
    Status status = Status::ok;
    std::string data;
    std::string reason;
    // read_failed because the entry is encrypted: a password would read it.
    bool encrypted = false;
    bool ok() const { return status == Status::ok; }
};

class ZipReader {
public:
    // Opens the file only; the error text is the operating system's.
    static Result<ZipReader> open_file(const std::filesystem::path& path);

    ZipReader(ZipReader&&) noexcept;
    ZipReader& operator=(ZipReader&&) noexcept;
    ~ZipReader();

    // Reads the archive directory (the error text is libarchive's). Must
    // succeed before any other call.
    Status read_directory();

    // Names of all entries in archive order.
    Result<std::vector<std::string>> entry_names();

    // Reads the entry named exactly `name` to the end. open_failed when no
    // such entry exists or its header cannot be read; read_failed when its
    // data cannot be decoded or exceeds `max_size` bytes.
    ZipEntryRead read_entry(std::string_view name, std::size_t max_size = kMaxZipEntrySize);

    // One pass in archive order: every entry for which `wanted(name)` holds
    // is read and handed to `visit`, which returns false to stop the pass.
    // The pass also ends at the first entry header that cannot be read;
    // callers that need that entry's exact error read it by name.
    void read_entries(const std::function<bool(std::string_view)>& wanted,
                      const std::function<bool(std::string_view, ZipEntryRead&)>& visit,
                      std::size_t max_size = kMaxZipEntrySize);

private:
    struct Impl;
    explicit ZipReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvel::office
