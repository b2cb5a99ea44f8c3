#include "base/posix_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/digest.h"

namespace corvel {

std::string errno_text(int err) { return std::generic_category().message(err); }

Error errno_error(int err, std::string_view prefix) {
    const ErrorKind kind = (err == ENOSPC || err == EDQUOT) ? ErrorKind::no_space : ErrorKind::io;
    return Error{kind, std::string(prefix) + errno_text(err)};
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void FileDescriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int FileDescriptor::close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 || errno == EINTR ? 0 : errno;
}

Result<OpenedFile> open_for_reading(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO or a device put where a file was must not
    // wait for a writer; it is refused just below. On a regular file the
    // flag changes nothing.
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return errno_error(errno);
    OpenedFile file{FileDescriptor(raw), 0};
    struct stat st {};
    if (::fstat(raw, &st) != 0) return errno_error(errno);
    if (S_ISDIR(st.st_mode)) return errno_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return make_error(kNotRegularFile);
    file.size = static_cast<std::uint64_t>(st.st_size);
    return file;
}

Status check_readable(const std::filesystem::path& path) {
    auto file = open_for_reading(path);
    if (!file) return file.failure_with_prefix("open error: ");
    // Reading the first block shows an I/O error or a file that vanished
    // into a dead mount before a library turns it into an empty document.
    std::array<std::uint8_t, 4096> block{};
    ssize_t n;
    do {
        n = ::pread(file->fd.get(), block.data(), block.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno_error(errno, "read error: ");
    return {};
}

Result<std::vector<std::uint8_t>> read_all(int fd, std::uint64_t expected) {
    std::vector<std::uint8_t> bytes;
    bytes.resize(static_cast<std::size_t>(expected) + 1);
    std::size_t used = 0;
    while (true) {
        if (used == bytes.size()) bytes.resize(bytes.size() * 2);
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return bytes;
}

Result<std::uint64_t> probe_readable(const std::filesystem::path& path) {
    auto file = open_for_reading(path);
    if (!file) return file.failure();
    return file->size;
}

Result<FileDescriptor> create_for_writing(const std::filesystem::path& path, bool no_follow,
                                          unsigned mode) {
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    if (no_follow) flags |= O_NOFOLLOW;
    int raw;
    do {
        raw = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return errno_error(errno);
    return FileDescriptor(raw);
}

int write_all(int fd, std::span<const std::uint8_t> bytes, std::size_t* written) {
    std::size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) {
            err = EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (written != nullptr) *written = done;
    return err;
}

int write_all(int fd, std::string_view bytes, std::size_t* written) {
    return write_all(fd,
                     std::span<const std::uint8_t>(
                         reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                     written);
}

Status write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        bool no_follow, unsigned mode) {
    auto fd = create_for_writing(path, no_follow, mode);
    if (!fd) return fd.failure();
    if (const int err = write_all(fd->get(), bytes); err != 0) return errno_error(err);
    // close() is where some file systems report a failed write.
    if (const int err = fd->close(); err != 0) return errno_error(err);
    return {};
}

namespace {

// Moves the finished `temp` to `path`, atomically: a reader sees the old file
// or the new one, never a mix or none. An existing file is swapped with the
// new one and the old one, now under the temporary name, deleted: ext4
// treats a rename over an existing file as a cue to write the new file's
// data out at once, which made every replaced file a disk write on the
// writer's thread (some 40% of the time a run spent marking duplicates)
// and buys nothing here, since nothing in a run is synced to disk. Where
// swapping is not available, or nothing is there yet, a plain rename does.
int put_in_place(const std::filesystem::path& temp, const std::filesystem::path& path) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        if (::unlink(temp.c_str()) == 0 || (errno != EISDIR && errno != EPERM)) return 0;
        // A directory was there, which a rename would not have replaced:
        // put it back.
        ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
        return EISDIR;
    }
    if (errno != ENOENT && errno != EINVAL && errno != ENOSYS) return errno;
    return ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Status replace_file(const std::filesystem::path& path, std::string_view bytes, bool* write_failed) {
    if (write_failed != nullptr) *write_failed = false;
    static std::atomic<std::uint64_t> counter{0};
    std::filesystem::path temp = path;
    temp.replace_filename(
        fmt::format(".{}.{}-{}.tmp", path.filename().string(), ::getpid(), counter.fetch_add(1)));
    int raw;
    do {
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return errno_error(errno);
    FileDescriptor fd(raw);
    int err = write_all(fd.get(), bytes);
    if (const int closed = fd.close(); err == 0) err = closed;
    if (err != 0 && write_failed != nullptr) *write_failed = true;
    if (err == 0) err = put_in_place(temp, path);
    if (err != 0) {
        ::unlink(temp.c_str());
        return errno_error(err);
    }
    return {};
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes,
                      bool* write_failed) {
    if (write_failed != nullptr) *write_failed = false;
    int raw;
    do {
        raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        if (errno == EEXIST) return replace_file(path, bytes, write_failed);
        return errno_error(errno);
    }
    FileDescriptor fd(raw);
    int err = write_all(fd.get(), bytes);
    if (const int closed = fd.close(); err == 0) err = closed;
    if (err != 0) {
        if (write_failed != nullptr) *write_failed = true;
        ::unlink(path.c_str());
        return errno_error(err);
    }
    return {};
}

namespace {

int make_directories_errno(const std::filesystem::path& path, int levels_left) {
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    int err = errno;
    // A root has no relative part: there is nothing above it to make.
    if (err == ENOENT && levels_left > 0 && path.has_relative_path() && path.has_parent_path()) {
        err = make_directories_errno(path.parent_path(), levels_left - 1);
        if (err != 0) return err;
        if (::mkdir(path.c_str(), 0777) == 0) return 0;
        err = errno;
    }
    if (err == EEXIST) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        return ENOTDIR;
    }
    return err;
}

}  // namespace

Status make_directories(const std::filesystem::path& path) {
    // A path of more levels than this fails with the system's own error for
    // the level it gives up at, rather than recursing without bound.
    constexpr int kMaxLevels = 1024;
    if (const int err = make_directories_errno(path, kMaxLevels); err != 0) {
        return errno_error(err);
    }
    return {};
}

Result<std::string> file_sha1(const std::filesystem::path& path) {
    auto file = open_for_reading(path);
    if (!file) return file.failure();
    Sha1 sha;
    std::array<std::uint8_t, 65536> buffer{};
    while (true) {
        const ssize_t n = ::read(file->fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        if (n == 0) break;
        sha.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
    return sha.hex_digest();
}

}  // namespace corvel
