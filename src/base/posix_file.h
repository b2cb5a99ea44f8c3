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

// An Error for a failed system call: the system's text after `prefix`, of
// kind no_space when the file system is full (ENOSPC, EDQUOT), io otherwise.
Error errno_error(int err, std::string_view prefix = {});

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

inline constexpr const char* kNotRegularFile = "Not a regular file";

// Opens a file for reading the one way every reader does: read-only,
// non-blocking, closed on exec, links followed, and then only a regular
// file is accepted (a directory is refused with EISDIR's text, anything
// else with kNotRegularFile). The error is the bare system text, for the
// caller to prefix.
Result<OpenedFile> open_for_reading(const std::filesystem::path& path);

// Opens the file that way and reads its first block: an open failure is
// "open error: <system text>", a read failure "read error: <system text>".
// Run before readers that open files by name themselves.
Status check_readable(const std::filesystem::path& path);
// Reads from `fd` to its end; `expected` (the size fstat gave) only sizes
// the first allocation.
Result<std::vector<std::uint8_t>> read_all(int fd, std::uint64_t expected);

// Opens and closes the file again: its size, or why it cannot be read.
Result<std::uint64_t> probe_readable(const std::filesystem::path& path);

// Permissions of scratch files: what a document holds is nobody else's
// business while it waits to be parsed.
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates (or truncates) a file for writing with `mode` (less the umask).
// With `no_follow` a link planted at `path` is refused instead of followed.
Result<FileDescriptor> create_for_writing(const std::filesystem::path& path, bool no_follow,
                                          unsigned mode = 0644);

// Writes every byte, retrying short writes and interruptions; 0 or the errno
// of the failure. `written`, when given, receives how many bytes got out.
int write_all(int fd, std::span<const std::uint8_t> bytes, std::size_t* written = nullptr);
int write_all(int fd, std::string_view bytes, std::size_t* written = nullptr);

// Creates `path` and writes `bytes` into it; the error is the system text.
Status write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        bool no_follow, unsigned mode = 0644);

// Writes `bytes` to a temporary name beside `path` and renames it into
// place, so no reader ever sees a half-written file and a failed write
// leaves the old file (or none); the error is the system text.
// `write_failed` tells a failed write apart from a name that could not be
// created or taken (a directory in the way).
Status replace_file(const std::filesystem::path& path, std::string_view bytes,
                    bool* write_failed = nullptr);

// Creates `path`, which should not exist yet (a fresh item folder's files),
// with `bytes`: like replace_file without the temporary name and the
// rename, which cost a directory update each. A write that fails removes
// the file again, so a full disk leaves no truncated file behind either.
// A file already there is replaced as replace_file does.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes,
                      bool* write_failed = nullptr);

// Creates the directory and any missing parents, like `mkdir -p`; an
// existing directory is fine, anything else in the way is "Not a
// directory". Tries the directory itself first: when its parent already
// exists, as it mostly does, that is one system call.
Status make_directories(const std::filesystem::path& path);

// SHA-1 (40 lowercase hex digits) of the file's bytes, read in blocks.
Result<std::string> file_sha1(const std::filesystem::path& path);

}  // namespace corvel
