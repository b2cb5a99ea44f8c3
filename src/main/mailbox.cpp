#include "main/mailbox.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "base/console.h"
#include "base/paths.h"
#include "base/posix_file.h"
#include "main/interrupt.h"
#include "main/supervisor.h"

namespace corvel {

namespace {

// Thrown out of a batch to end the extraction early; the reader catches it
// and still ends with its final batch, which becomes the stop notice.
struct StopRequested {};

// Test hooks: the process faults (or hangs) when it reads this message of a
// mailbox in the extraction pass, as a hostile message could make a native
// reader do. Unset in real runs.
std::optional<std::uint64_t> hook_position(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0') return std::nullopt;
    return value;
}

// The message being read, in a file of its own the supervising process
// reads when this process dies; one fixed-size record rewritten in place.
class ReadingMark {
public:
    explicit ReadingMark(const std::filesystem::path& path) {
        if (path.empty()) return;
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        fd_ = FileDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    }
    // The mark stays, "not reading", until the driver has taken the
    // mailbox's last message: the supervisor must not blame a mailbox whose
    // reading is over for a crash elsewhere.
    ~ReadingMark() { set(false, 0); }
    ReadingMark(const ReadingMark&) = delete;
    ReadingMark& operator=(const ReadingMark&) = delete;

    void set(bool reading, std::uint64_t position) {
        if (!fd_.valid()) return;
        const std::string record = reading_mark_record(reading, position);
        (void)::pwrite(fd_.get(), record.data(), record.size(), 0);
    }

private:
    FileDescriptor fd_;
};

class QueueSink final : public MailboxSink {
public:
    QueueSink(const WorkItem& item, Channel<WorkerMessage>& results, const MailboxResume& resume,
              const std::filesystem::path& reading_mark)
        : item_(item), results_(results), resume_(resume), mark_(reading_mark) {}

    void progress(std::string text) override { results_.send(ProgressMessage{std::move(text)}); }
    void batch(std::vector<ItemRecord> items, std::uint64_t offset, bool final) override {
        if (final && stopped_) {
            // The mailbox is not finished: the driver must not record it as
            // done, so that a resumed run carries on after the last batch.
            results_.send(FailedMessage{item_, std::string(kStoppedByInterrupt)});
            final_sent_ = true;
            return;
        }
        PstBatchMessage message{item_, std::move(items), offset, final};
        message.walked = walked_;
        results_.send(std::move(message));
        if (final) {
            final_sent_ = true;
        } else if (interrupt_count() > 0) {
            // An interrupted run stops a mailbox after its current batch.
            stopped_ = true;
            throw StopRequested{};
        }
    }
    void problem(std::string line) override {
        if (!stopped_) print_err(line);
    }
    bool reading(MailboxPass pass, std::uint64_t position) override {
        note_progress();
        const bool extracting = pass == MailboxPass::Extract;
        if (extracting) walked_ = position + 1;
        // The thread scan reads every message a clean run reads, so that
        // thread links come out the same; the extraction only those not
        // written yet.
        if (resume_.crashed.count(position) != 0) return false;
        if (extracting && position < resume_.walked) return false;
        position_ = position;
        mark_.set(true, position);
        if (extracting) {
            static const std::optional<std::uint64_t> fault =
                hook_position("CORVEL_TEST_FAULT_AT_MESSAGE");
            static const std::optional<std::uint64_t> stall =
                hook_position("CORVEL_TEST_STALL_AT_MESSAGE");
            if (fault == position) ::raise(SIGSEGV);
            while (stall == position) ::pause();
        }
        return true;
    }
    void read_done() override {
        note_progress();
        mark_.set(false, position_);
    }
    std::uint64_t first_offset() const override { return resume_.items; }
    bool final_sent() const { return final_sent_; }

private:
    const WorkItem& item_;
    Channel<WorkerMessage>& results_;
    const MailboxResume& resume_;
    ReadingMark mark_;
    std::uint64_t walked_ = 0;
    std::uint64_t position_ = 0;
    bool final_sent_ = false;
    bool stopped_ = false;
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
    } catch (...) {
        // Reported by the worker as an abnormal end.
    }
    return nullptr;
}

}  // namespace

void run_mailbox_thread(const WorkItem& item, MailboxReaderFn stream,
                        Channel<WorkerMessage>& results, const PstRuntimeCounters& counters,
                        const MailboxResume& resume, const std::filesystem::path& reading_mark) {
    QueueSink sink(item, results, resume, reading_mark);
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
        results.send(
            FailedMessage{item, fmt::format("PST thread spawn failed: {}", std::strerror(rc))});
        return;
    }
    pthread_join(thread, nullptr);
    if (!sink.final_sent()) results.send(FailedMessage{item, "PST extraction thread panicked"});
}

}  // namespace corvel
