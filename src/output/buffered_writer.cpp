#include "output/buffered_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace corvel {

namespace {

std::string errno_text(int code) { return std::generic_category().message(code); }

// Writes all of `bytes`, retrying after short writes and interruptions.
// Returns the number of bytes written and 0 or the errno of the failure.
std::pair<std::size_t, int> write_all(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {done, errno};
        }
        if (n == 0) return {done, EIO};
        done += static_cast<std::size_t>(n);
    }
    return {done, 0};
}

}  // namespace

Result<BufferedWriter> BufferedWriter::create(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return make_error(errno_text(errno));
    return BufferedWriter(fd);
}

BufferedWriter::BufferedWriter(int fd) : fd_(fd), buffer_(kCapacity) {}

BufferedWriter::BufferedWriter(BufferedWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)) {}

BufferedWriter& BufferedWriter::operator=(BufferedWriter&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        used_ = std::exchange(other.used_, 0);
    }
    return *this;
}

BufferedWriter::~BufferedWriter() { close(); }

void BufferedWriter::close() {
    if (fd_ < 0) return;
    (void)flush();
    ::close(fd_);
    fd_ = -1;
    used_ = 0;
}

Status BufferedWriter::flush() {
    if (used_ == 0) return {};
    if (fd_ < 0) return make_error(errno_text(EBADF));
    auto [done, err] = write_all(fd_, buffer_.data(), used_);
    if (done > 0 && done < used_) std::memmove(buffer_.data(), buffer_.data() + done, used_ - done);
    used_ -= done;
    if (err != 0) return make_error(errno_text(err));
    return {};
}

Status BufferedWriter::write_slow(std::string_view bytes) {
    // A moved-from writer has neither file nor buffer.
    if (fd_ < 0) return make_error(errno_text(EBADF));
    Status flushed = flush();
    if (!flushed.ok()) return flushed;
    if (bytes.size() >= kCapacity) {
        // Too big to be worth buffering: straight to the file.
        auto [done, err] = write_all(fd_, bytes.data(), bytes.size());
        (void)done;
        if (err != 0) return make_error(errno_text(err));
        return {};
    }
    std::memcpy(buffer_.data(), bytes.data(), bytes.size());
    used_ = bytes.size();
    return {};
}

}  // namespace corvel
