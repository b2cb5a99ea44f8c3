/*
 * Reads an mbox file in two passes, each feeding 1 MiB reads through an MboxSplitter. The first
 * pass parses only each message's header block into thread records and builds a ThreadMap. The
 * second parses whole messages into item records, overrides their parent and thread ids from that
 * map, and hands them to a MailboxBatcher. stream_mbox wraps this in a CountingSink and turns an
 * error or exception into a single failure report.
 */
#include "parser/mbox_stream.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/posix_file.h"
#include "mail/mailbox_batcher.h"
#include "mail/mailbox_rules.h"
#include "parser/mbox_split.h"
#include "parser/mime_message.h"

namespace corvel {

namespace {

// Feeds the whole file to `splitter`; "mbox read error: {}" on failure.
Status feed_file(int fd, MboxSplitter& splitter) {
    // One 1 MiB buffer is reused for every read; the splitter copies whatever it keeps, so the
    // next read may overwrite the buffer.
    std::vector<char> buffer(1 << 20);
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR) continue;
            return errno_error(errno, "mbox read error: ");
        }
        if (n == 0) break;
        splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    // finish must follow end of file: it passes on a last line that has no newline and emits the
    // final message, which no later "From " line would end.
    splitter.finish();
    return {};
}

}  // namespace

Result<ThreadMap> scan_mbox_threads(const std::filesystem::path& path, MailboxSink* sink) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // When the size cannot be read, ec is set and the scan goes ahead. The notice prints sizes in
    // GiB, so 3221225472 bytes shows as 3.0 GB.
    if (!ec && size > kPstThreadScanLimit) {
        if (sink == nullptr) return ThreadMap{};
        sink->problem(fmt::format(
            "info: mbox thread scan skipped for large file ({:.1f} GB > {:.1f} GB threshold); "
            "thread/parent IDs come from each message's own headers",
            static_cast<double>(size) / (1 << 30),
            static_cast<double>(kPstThreadScanLimit) / (1 << 30)));
        return ThreadMap{};
    }
    auto file = open_for_reading(path);
    if (!file) return file.failure_with_prefix("mbox open error: ");
    std::vector<ThreadRecord> records;
    std::uint64_t position = 0;
    MboxSplitter splitter(
        [&](MboxMessage&& message) {
            // When a sink is given, position counts every message offered, read or not; a false
            // reply from the sink skips the message, but the count still advances.
            if (sink != nullptr && !sink->reading(MailboxPass::Scan, position++)) return;
            MimeIdentifiers ids = read_mime_identifiers(message.bytes);
            if (sink != nullptr) sink->read_done();
            // Messages without a Message-ID cannot be looked up later, so they are left out of the
            // records.
            if (ids.message_id.empty()) return;
            records.push_back(
                {std::move(ids.message_id), std::move(ids.in_reply_to), std::move(ids.references)});
        },
        kMboxMaxMessageBytes);
    if (auto st = feed_file(file->fd.get(), splitter); !st) return st.failure();
    return build_thread_map(records);
}

Result<std::uint64_t> extract_mbox(const std::filesystem::path& path,
                                   const std::string& display_path, MailboxSink& sink) {
    auto threads = scan_mbox_threads(path, &sink);
    if (!threads) return threads.failure();
    auto file = open_for_reading(path);
    if (!file) return file.failure_with_prefix("mbox open error: ");

    MailboxBatcher batcher(sink, display_path, "mbox");
    std::uint64_t position = 0;
    MboxSplitter splitter(
        [&](MboxMessage&& message) {
            if (!sink.reading(MailboxPass::Extract, position++)) return;
            auto record = read_mime_bytes_record(message.bytes, display_path, sink.item_text_cap());
            sink.read_done();
            if (!record) {
                Error lost = record.failure();
                lost.message = fmt::format("mbox message {} could not be read: {}", message.index,
                                           lost.message);
                sink.message_lost(std::move(lost));
                return;
            }
            // A message the splitter cut is still read and kept, with a note giving the limit.
            if (message.cut) {
                record->notes.push_back(corrupt_note(
                    fmt::format("mbox message cut at {} bytes", kMboxMaxMessageBytes)));
            }
            // Within the mailbox a thread reaches back to its oldest message
            // present, as for mailboxes read through libpff; without the scan
            // the message's own headers decide.
            if (auto it = threads->find(record->message_id); it != threads->end()) {
                record->parent_id = it->second.parent_id;
                record->thread_id = it->second.thread_id;
            }
            batcher.add(std::move(record).value());
        },
        kMboxMaxMessageBytes);
    const Status fed = feed_file(file->fd.get(), splitter);
    // finish runs before the read status is checked, so items already batched still go out when
    // reading failed part way.
    const std::uint64_t sent = batcher.finish();
    if (!fed) return fed.failure();
    return sent;
}

void stream_mbox(const std::filesystem::path& path, const std::string& display_path,
                 MailboxSink& sink) {
    // Counts what actually went out, so the final batch is right even when
    // the extraction ends early.
    CountingSink counting(sink);
    std::optional<Error> error;
    try {
        auto result = extract_mbox(path, display_path, counting);
        if (!result) error = result.failure();
    } catch (const std::exception& e) {
        error = make_error(e.what());
    }
    if (error) {
        std::string line = fmt::format("mbox streaming error {}: {}", display_path, error->message);
        sink.failed(std::move(*error), std::move(line));
    }
    // The offset is what CountingSink saw sent, and this holds after an error or an exception too.
    sink.batch({}, counting.sent(), true);
}

}  // namespace corvel
