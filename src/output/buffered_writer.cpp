#include "output/buffered_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace corvel {

Result<BufferedWriter> BufferedWriter::create(const std::filesystem::path& path) {
    auto fd = create_for_writing(path, /*no_follow=*/false);
    if (!fd) return make_error(fd.error());
    return BufferedWriter(std::move(fd).value());
}

BufferedWriter::BufferedWriter(FileDescriptor fd) : fd_(std::move(fd)), buffer_(kCapacity) {}

BufferedWriter::BufferedWriter(BufferedWriter&& other) noexcept
    : fd_(std::move(other.fd_)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)) {}

BufferedWriter& BufferedWriter::operator=(BufferedWriter&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::move(other.fd_);
        buffer_ = std::move(other.buffer_);
        used_ = std::exchange(other.used_, 0);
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

Status BufferedWriter::flush() {
    if (used_ == 0) return {};
    if (!fd_.valid()) return make_error(errno_text(EBADF));
    std::size_t done = 0;
    const int err = write_all(fd_.get(), std::string_view(buffer_.data(), used_), &done);
    if (done > 0 && done < used_) std::memmove(buffer_.data(), buffer_.data() + done, used_ - done);
    used_ -= done;
    if (err != 0) return make_error(errno_text(err));
    return {};
}

Status BufferedWriter::write_slow(std::string_view bytes) {
    // A moved-from writer has neither file nor buffer.
    if (!fd_.valid()) return make_error(errno_text(EBADF));
    Status flushed = flush();
    if (!flushed.ok()) return flushed;
    if (bytes.size() >= kCapacity) {
        // Too big to be worth buffering: straight to the file.
        if (const int err = write_all(fd_.get(), bytes); err != 0) return make_error(errno_text(err));
        return {};
    }
    std::memcpy(buffer_.data(), bytes.data(), bytes.size());
    used_ = bytes.size();
    return {};
}

}  // namespace corvel
