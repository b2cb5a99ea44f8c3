/*
 * Reads an mbox file 1 MiB at a time into a splitter that hands back one message at a time. Each
 * message is parsed as MIME into a record, and the batcher sends the records to the sink in
 * batches. stream_mbox counts what goes out and always ends with an empty final batch at that
 * count, even after an error or an exception.
 */
#include "main/mbox_stream.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "parser/mbox_split.h"
#include "parser/mime_message.h"
#include "pipeline/console.h"
#include "pst/pst_extract.h"

namespace corvel {

namespace {

// Closes the descriptor on every return path, including the read error and exceptions thrown out
// of the splitter's callback.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<std::uint64_t> extract_mbox(const std::filesystem::path& path,
                                   const std::string& display_path, PstSink& sink) {
    Fd file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return make_error(fmt::format("mbox open error: {}", std::strerror(errno)));

    PstBatcher batcher(sink, display_path, "mbox");
    MboxSplitter splitter(
        [&](MboxMessage&& message) {
            auto record = read_mime_bytes_record(message.bytes, display_path);
            // A message that fails to parse is reported and dropped; the messages after it are
            // still read.
            if (!record) {
                print_err(fmt::format("mbox message {} skipped {}: {}", message.index, display_path,
                                      record.error()));
                return;
            }
            // A message cut at the size limit is kept, with a note on its record.
            if (message.cut) {
                record->notes.push_back(
                    fmt::format("mbox message cut at {} bytes", kMboxMaxMessageBytes));
            }
            batcher.add(std::move(record).value());
        },
        kMboxMaxMessageBytes);

    std::vector<char> buffer(1 << 20);
    while (true) {
        const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A read interrupted by a signal is retried instead of ending the file.
            if (errno == EINTR) continue;
            const std::string error = fmt::format("mbox read error: {}", std::strerror(errno));
            // Items already gathered are flushed to the sink before the error returns, so they are
            // not lost.
            batcher.finish();
            return make_error(error);
        }
        if (n == 0) break;
        splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    // Lets a message still held by the splitter at end of file reach the batcher before the
    // batcher's last flush.
    splitter.finish();
    return batcher.finish();
}

void stream_mbox(const std::filesystem::path& path, const std::string& display_path,
                 PstSink& sink) {
    // Counts what actually went out, so the final batch is right even when
    // the extraction ends early.
    class Counting final : public PstSink {
    public:
        explicit Counting(PstSink& inner) : inner_(inner) {}
        void progress(std::string text) override { inner_.progress(std::move(text)); }
        void batch(std::vector<ItemRecord> items, std::uint64_t offset, bool final) override {
            // Counted before the move, since the vector is empty afterwards.
            sent += items.size();
            inner_.batch(std::move(items), offset, final);
        }
        std::uint64_t sent = 0;

    private:
        PstSink& inner_;
    } counting(sink);
    try {
        auto result = extract_mbox(path, display_path, counting);
        if (!result)
            print_err(fmt::format("mbox streaming error {}: {}", display_path, result.error()));
    } catch (const std::exception& e) {
        print_err(fmt::format("mbox streaming error {}: {}", display_path, e.what()));
    }
    // The final batch has no items and its offset is the count sent: batches of 100, 100 and 40
    // give 240. Errors are only printed here, so a failed mbox still ends with this batch.
    sink.batch({}, counting.sent, true);
}

}  // namespace corvel
