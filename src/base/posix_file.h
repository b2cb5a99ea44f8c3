// Plain POSIX file access shared by every module: an owned descriptor, an
// open-for-reading that tells a directory or an unreadable file apart with
// the system's own words, whole writes that survive short writes and
// interruptions, and the SHA-1 of a file read in blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace corvel {

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset();
    // Closes now; 0 or the errno close() reported.
    int close();

private:
    int fd_;
};

struct OpenedFile {
    FileDescriptor fd;
    std::uint64_t size = 0;
};

// Opens a file for reading. A directory is refused with EISDIR's text; the
// error is the bare system text, for the caller to prefix.
Result<OpenedFile> open_for_reading(const std::filesystem::path& path);

// Reads from `fd` to its end; `expected` (the size fstat gave) only sizes
// the first allocation.
Result<std::vector<std::uint8_t>> read_all(int fd, std::uint64_t expected);

// Opens and closes the file again: its size, or why it cannot be read.
Result<std::uint64_t> probe_readable(const std::filesystem::path& path);

// Creates (or truncates) a file for writing with mode 0644. With
// `no_follow` a link planted at `path` is refused instead of followed.
Result<FileDescriptor> create_for_writing(const std::filesystem::path& path, bool no_follow);

// Writes every byte, retrying short writes and interruptions; 0 or the errno
// of the failure. `written`, when given, receives how many bytes got out.
int write_all(int fd, std::span<const std::uint8_t> bytes, std::size_t* written = nullptr);
int write_all(int fd, std::string_view bytes, std::size_t* written = nullptr);

// Creates `path` and writes `bytes` into it; the error is the system text.
Status write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        bool no_follow);

// SHA-1 (40 lowercase hex digits) of the file's bytes, read in blocks.
Result<std::string> file_sha1(const std::filesystem::path& path);

}  // namespace corvel
