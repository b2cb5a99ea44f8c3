#include "output/buffered_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace corvel {

Result<BufferedWriter> BufferedWriter::create(const std::filesystem::path& path) {
    auto fd = create_for_writing(path, /*no_follow=*/false);
    if (!fd) return fd.failure();
    return BufferedWriter(std::move(fd).value(), 0);
}

Result<BufferedWriter> BufferedWriter::reopen(const std::filesystem::path& path,
                                              std::uint64_t keep) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) return errno_error(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno_error(errno);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (keep < size && ::ftruncate(fd.get(), static_cast<off_t>(keep)) != 0) {
        return errno_error(errno);
    }
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) return errno_error(errno);
    return BufferedWriter(std::move(fd), static_cast<std::uint64_t>(end));
}

Result<std::uint64_t> BufferedWriter::flushed_size() {
    if (Status st = flush(); !st.ok()) return st.failure();
    return offset_;
}

BufferedWriter::BufferedWriter(FileDescriptor fd, std::uint64_t offset)
    : fd_(std::move(fd)), buffer_(kCapacity), offset_(offset) {}

BufferedWriter::BufferedWriter(BufferedWriter&& other) noexcept
    : fd_(std::move(other.fd_)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      offset_(std::exchange(other.offset_, 0)) {}

BufferedWriter& BufferedWriter::operator=(BufferedWriter&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::move(other.fd_);
        buffer_ = std::move(other.buffer_);
        used_ = std::exchange(other.used_, 0);
        offset_ = std::exchange(other.offset_, 0);
    }
    return *this;
}

BufferedWriter::~BufferedWriter() { close(); }

void BufferedWriter::close() {
    if (!fd_.valid()) return;
    (void)flush();
    fd_.reset();
    used_ = 0;
}

// Writes all of `bytes` or, on failure, cuts the file back to where it was,
// so a full disk leaves whole records behind and the bytes can be tried
// again in one piece. The writer is the file's only writer, so it keeps the
// offset itself rather than asking the system on every line.
int BufferedWriter::write_or_undo(std::string_view bytes, std::size_t* done) {
    const int fd = fd_.get();
    const int err = write_all(fd, bytes, done);
    if (err != 0 && *done > 0) {
        const auto start = static_cast<off_t>(offset_);
        if (::ftruncate(fd, start) == 0 && ::lseek(fd, start, SEEK_SET) == start) *done = 0;
    }
    offset_ += *done;
    return err;
}

Status BufferedWriter::flush() {
    if (used_ == 0) return {};
    if (!fd_.valid()) return errno_error(EBADF);
    std::size_t done = 0;
    const int err = write_or_undo(std::string_view(buffer_.data(), used_), &done);
    if (done > 0 && done < used_) std::memmove(buffer_.data(), buffer_.data() + done, used_ - done);
    used_ -= done;
    if (err != 0) return errno_error(err);
    return {};
}

Status BufferedWriter::write_slow(std::string_view bytes) {
    // A moved-from writer has neither file nor buffer.
    if (!fd_.valid()) return errno_error(EBADF);
    Status flushed = flush();
    if (!flushed.ok()) return flushed;
    if (bytes.size() >= kCapacity) {
        // Too big to be worth buffering: straight to the file.
        std::size_t done = 0;
        if (const int err = write_or_undo(bytes, &done); err != 0) {
            return errno_error(err);
        }
        return {};
    }
    std::memcpy(buffer_.data(), bytes.data(), bytes.size());
    used_ = bytes.size();
    return {};
}

}  // namespace corvel
