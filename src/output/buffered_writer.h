// Output files written through an 8 KiB buffer: the manifest and the chunk
// export append many short lines, and one system call per line would cost far
// more than the formatting itself.
#pragma once

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/posix_file.h"
#include "base/result.h"

namespace corvel {

class BufferedWriter {
public:
    static constexpr std::size_t kCapacity = 8192;

    // Creates or truncates the file. The error text is the system's
    // description of the failure.
    static Result<BufferedWriter> create(const std::filesystem::path& path);
    // Opens (or creates) the file keeping only its first `keep` bytes and
    // writes after them: how a resumed run drops what it will write again.
    static Result<BufferedWriter> reopen(const std::filesystem::path& path, std::uint64_t keep);

    BufferedWriter(BufferedWriter&& other) noexcept;
    BufferedWriter& operator=(BufferedWriter&& other) noexcept;
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;
    // Flushes best-effort; a failure here is lost, so callers that care
    // flush explicitly first.
    ~BufferedWriter();

    Status write(std::string_view bytes) {
        if (bytes.size() <= buffer_.size() - used_) {
            std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
            used_ += bytes.size();
            return {};
        }
        return write_slow(bytes);
    }

    // Hands everything buffered to the operating system. Bytes that could not
    // be written stay buffered and are tried again by the next flush.
    Status flush();
    // Flushes, then the file's size (as this writer left it): the offset a
    // resumed run may keep.
    Result<std::uint64_t> flushed_size();

private:
    BufferedWriter(FileDescriptor fd, std::uint64_t offset);
    Status write_slow(std::string_view bytes);
    int write_or_undo(std::string_view bytes, std::size_t* done);
    void close();

    FileDescriptor fd_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::uint64_t offset_ = 0;  // where the next write lands: the file's size
};

// Adapts a BufferedWriter to the JSON sinks: appends until the first failure
// and keeps that failure, so one line can be emitted piece by piece and
// checked once at its end.
class WriterSink {
public:
    explicit WriterSink(BufferedWriter& writer) : writer_(writer) {}
    void append(std::string_view bytes) {
        if (status_.ok()) {
            Status s = writer_.write(bytes);
            if (!s.ok()) status_ = std::move(s);
        }
    }
    const Status& status() const { return status_; }

private:
    BufferedWriter& writer_;
    Status status_;
};

}  // namespace corvel
