#include "main/mailbox.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/console.h"
#include "base/paths.h"
#include "mail/mailbox_batcher.h"
#include "main/dedupe_key.h"
#include "main/interrupt.h"
#include "main/supervisor.h"

namespace corvel {

namespace {

// Thrown out of a batch to end the extraction early; the reader catches it
// and still ends with its final batch, which becomes the stop notice.
struct StopRequested {};

// Test hooks: the process faults (or hangs) when it reads this message of a
// mailbox in the extraction pass, as a hostile message could make a native
// reader do; or it holds there until the run is interrupted, so that an
// interrupt lands while the mailbox is read. Only test builds read them, so
// no setting can make a production run fault or hang.
std::optional<std::uint64_t> hook_position([[maybe_unused]] const char* name) {
#ifndef CORVEL_TEST_HOOKS
    return std::nullopt;
#else
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0') return std::nullopt;
    return value;
#endif
}

// What a mailbox file looked like, by size and modification time. A shard
// walks the whole mailbox before it reads its part, and cuts it where the
// other shards cut it only while the file stays as it was.
struct FileLook {
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileLook&) const = default;
};

std::optional<FileLook> look_at(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileLook{st.st_size,
                    std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The bytes of one mailbox's items that may wait for the driver at once:
// about two full batches. A reader that is faster than the driver waits
// here instead of filling memory with batches nobody has written yet.
constexpr std::uint64_t kMailboxBytesAhead = 2 * MailboxBatcher::kBatchMaxBytes;

class BatchGate : public std::enable_shared_from_this<BatchGate> {
public:
    // Waits until `bytes` more fit (an empty gate always lets one batch
    // through, however large) or the run is interrupted; the hold releases
    // them when the last copy of it is dropped.
    std::shared_ptr<void> enter(std::uint64_t bytes) {
        std::unique_lock lock(mutex_);
        while (held_ > 0 && held_ + bytes > kMailboxBytesAhead && interrupt_count() == 0) {
            changed_.wait_for(lock, std::chrono::milliseconds(200));
        }
        held_ += bytes;
        return std::shared_ptr<void>(
            nullptr, [gate = shared_from_this(), bytes](void*) { gate->leave(bytes); });
    }

private:
    void leave(std::uint64_t bytes) {
        {
            std::lock_guard lock(mutex_);
            held_ -= std::min(held_, bytes);
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t held_ = 0;
};

class QueueSink final : public MailboxSink {
public:
    QueueSink(const WorkItem& item, Channel<WorkerMessage>& results, const MailboxResume& resume,
              const std::string& mark_id, std::uint64_t item_text_cap)
        : item_(item),
          results_(results),
          resume_(resume),
          mark_(mark_id),
          item_text_cap_(item_text_cap) {
        if (item.part) started_as_ = look_at(item.path);
    }

    void progress(std::string text) override { results_.send(ProgressMessage{std::move(text)}); }
    void batch(std::vector<ItemRecord> items, std::uint64_t offset, bool final) override {
        send(std::move(items), offset, final, walked_);
    }
    void held_batch(std::vector<ItemRecord> items, std::uint64_t offset,
                    std::uint64_t walked) override {
        send(std::move(items), offset, false, walked);
    }
    void problem(std::string line) override {
        if (!stopped_) print_err(line);
    }
    bool reading(MailboxPass pass, std::uint64_t position) override {
        note_progress();
        const bool extracting = pass == MailboxPass::Extract;
        if (extracting) walked_ = position + 1;
        if (!extracting) scanned_ = std::max(scanned_, position + 1);
        // The thread scan reads every message a clean run reads, so that
        // thread links come out the same; the extraction only those not
        // written yet.
        if (resume_.crashed.count(position) != 0) return false;
        if (extracting && position < resume_.walked) return false;
        position_ = position;
        mark_.reading(position);
        if (extracting) {
            static const std::optional<std::uint64_t> fault =
                hook_position("CORVEL_TEST_FAULT_AT_MESSAGE");
            static const std::optional<std::uint64_t> stall =
                hook_position("CORVEL_TEST_STALL_AT_MESSAGE");
            static const std::optional<std::uint64_t> hold =
                hook_position("CORVEL_TEST_HOLD_AT_MESSAGE");
            static const std::optional<std::uint64_t> touch =
                hook_position("CORVEL_TEST_TOUCH_AT_MESSAGE");
            if (fault == position) ::raise(SIGSEGV);
            // The mailbox is written to while it is read.
            if (touch == position) {
                const struct timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 5, 0}};
                ::utimensat(AT_FDCWD, item_.path.c_str(), later, 0);
            }
            while (stall == position) ::pause();
            // Held until the run is asked to stop: an interrupt that comes
            // while a message is being read.
            while (hold == position && interrupt_count() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return true;
    }
    void read_done() override {
        note_progress();
        mark_.between();
    }
    std::uint64_t first_offset() const override { return resume_.items; }
    void failed(Error error, std::string line) override {
        if (stopped_) return;
        failure_ = std::move(error);
        failure_line_ = std::move(line);
    }
    std::uint64_t item_text_cap() const override { return item_text_cap_; }
    void message_lost(Error error) override {
        if (stopped_) return;
        print_err(fmt::format("{}: {}", item_.origin, error.message));
        losses_.push_back(std::move(error));
    }
    bool final_sent() const { return final_sent_; }
    // An interrupt ended the extraction after a batch.
    bool stopped() const { return stopped_; }
    std::optional<MailboxPart> part() const override { return item_.part; }

private:
    // `walked`: the walk positions read once these items are written, where
    // a resumed run that has them carries on.
    void send(std::vector<ItemRecord> items, std::uint64_t offset, bool final,
              std::uint64_t walked) {
        if (final && stopped_) {
            // The mailbox is not finished: the driver must not record it as
            // done, so that a resumed run carries on after the last batch.
            results_.send(FailedMessage{
                item_, make_error(ErrorKind::interrupted, std::string(kStoppedByInterrupt))});
            final_sent_ = true;
            return;
        }
        if (final && failure_) {
            if (items_sent_ == 0) {
                // Nothing came out of it: the mailbox failed, as a file that
                // cannot be read does, rather than passing as an empty one.
                results_.send(FailedMessage{item_, std::move(*failure_)});
                final_sent_ = true;
                return;
            }
            print_err(failure_line_);
            // Read up to the break: the mailbox is read in part.
            losses_.push_back(*failure_);
        }
        items_sent_ += items.size();
        // Keyed here, on the mailbox's own thread, not on the driver's.
        annotate_records(item_, items);
        std::uint64_t bytes = 0;
        for (const ItemRecord& record : items) bytes += MailboxBatcher::weight(record);
        std::shared_ptr<void> hold = gate_->enter(bytes);
        PstBatchMessage message{item_, std::move(items), offset, final};
        message.walked = walked;
        message.messages = scanned_;
        message.hold = std::move(hold);
        if (final && item_.part && look_at(item_.path) != started_as_) {
            const std::string why =
                "the mailbox changed while this shard read its part, so the parts the shards "
                "read may not fit together; read it again once it no longer changes";
            print_err(fmt::format("{}: {}", item_.origin, why));
            losses_.push_back(make_error(ErrorKind::corrupt, why));
        }
        if (final) message.losses = std::move(losses_);
        results_.send(std::move(message));
        if (final) {
            final_sent_ = true;
        } else if (interrupt_count() > 0) {
            // An interrupted run stops a mailbox after its current batch.
            stopped_ = true;
            throw StopRequested{};
        }
    }

    // Why the mailbox is read only in part, for its report line.
    std::vector<Error> losses_;
    const WorkItem& item_;
    Channel<WorkerMessage>& results_;
    const MailboxResume& resume_;
    ReadingMark mark_;
    std::uint64_t item_text_cap_;
    std::uint64_t walked_ = 0;
    std::uint64_t scanned_ = 0;
    std::uint64_t position_ = 0;
    // Items this attempt sent.
    std::uint64_t items_sent_ = 0;
    bool final_sent_ = false;
    bool stopped_ = false;
    std::optional<Error> failure_;
    std::string failure_line_;
    std::shared_ptr<BatchGate> gate_ = std::make_shared<BatchGate>();
    // The file as its part began to be read (parts of a shared mailbox).
    std::optional<FileLook> started_as_;
};

struct ThreadArgs {
    MailboxReaderFn stream;
    const WorkItem* item;
    QueueSink* sink;
    const PstRuntimeCounters* counters;
};

void* mailbox_main(void* raw) {
    auto* args = static_cast<ThreadArgs*>(raw);
    try {
        args->stream(args->item->path, display_path(args->item->path), *args->sink,
                     *args->counters);
    } catch (const StopRequested&) {
        // A reader that does not catch the stop itself ends here; the sink
        // knows it stopped, and the worker reports the mailbox interrupted.
    } catch (...) {
        // Reported by the worker as an abnormal end.
    }
    return nullptr;
}

}  // namespace

void run_mailbox_thread(const WorkItem& item, MailboxReaderFn stream,
                        Channel<WorkerMessage>& results, const PstRuntimeCounters& counters,
                        const MailboxResume& resume, std::uint64_t item_text_cap) {
    QueueSink sink(item, results, resume, progress_key(item), item_text_cap);
    ThreadArgs args{stream, &item, &sink, &counters};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // libpff recurses over the mailbox's B-trees; deep or hostile files need
    // far more than the default stack.
    pthread_attr_setstacksize(&attr, 64u << 20);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &mailbox_main, &args);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        results.send(FailedMessage{
            item, make_error(ErrorKind::io,
                             fmt::format("PST thread spawn failed: {}", std::strerror(rc)))});
        return;
    }
    pthread_join(thread, nullptr);
    if (sink.final_sent()) return;
    // Stopped by an interrupt before its final batch: not finished, and
    // not failed either; a resumed run reads on from its last batch. Any
    // other end without the final batch is the reader's own failure.
    results.send(FailedMessage{
        item, sink.stopped() ? make_error(ErrorKind::interrupted, std::string(kStoppedByInterrupt))
                             : make_error("PST extraction thread panicked")});
}

}  // namespace corvel
