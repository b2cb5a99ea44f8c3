// Compound-file (MS-CFB) access over libgsf: open a file, walk its entries
// depth-first, read a stream by its path from the root storage. Shared by the
// .msg reader and the legacy Office readers. Every GObject is owned by RAII.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvel {

struct CfbEntry {
    std::string path;  // '/'-separated from the root, e.g.
                       // "__attach_version1.0_#00000000/__substg1.0_3701000D"
    std::string name;  // last component
    bool is_stream = false;
};

struct CfbStreamRead {
    enum class Status { ok, not_found, open_failed, read_failed, too_large };
    Status status = Status::ok;
    std::vector<std::uint8_t> data;
    std::string reason;  // underlying error text when not ok
    bool ok() const { return status == Status::ok; }
};

// Opens the compound-file library and sets up its process-wide state (its
// GObject types and their classes, the local time zone GLib caches, a quiet
// log). Call before threads read compound files; later calls, and the
// opens below, only return the first answer: "" when ready, else why the
// library is unusable.
std::string prepare_compound_files();

class CompoundFile {
public:
    // The error text is libgsf's own message (callers add their prefix).
    static Result<CompoundFile> open(const std::filesystem::path& path);
    // Opens an in-memory image (used by tests and fuzzers).
    static Result<CompoundFile> open_memory(std::vector<std::uint8_t> bytes);

    CompoundFile(CompoundFile&&) noexcept;
    CompoundFile& operator=(CompoundFile&&) noexcept;
    ~CompoundFile();

    // All entries below the root, depth-first in directory order.
    std::vector<CfbEntry> entries() const;

    // Reads the stream at a '/'-separated path resolved from the root.
    // Streams larger than max_size are not read (status too_large).
    CfbStreamRead read_stream(std::string_view path,
                              std::size_t max_size = std::numeric_limits<std::size_t>::max()) const;
    bool has_stream(std::string_view path) const;

private:
    struct Impl;
    explicit CompoundFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvel
