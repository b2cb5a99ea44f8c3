#include "main/mailbox.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstring>
#include <exception>

#include "base/console.h"
#include "base/paths.h"
#include "main/interrupt.h"

namespace corvel {

namespace {

// Thrown out of a batch to end the extraction early; the reader catches it
// and still ends with its final batch, which becomes the stop notice.
struct StopRequested {};

class QueueSink final : public MailboxSink {
public:
    QueueSink(const WorkItem& item, Channel<WorkerMessage>& results)
        : item_(item), results_(results) {}

    void progress(std::string text) override { results_.send(ProgressMessage{std::move(text)}); }
    void batch(std::vector<ItemRecord> items, std::uint64_t offset, bool final) override {
        if (final && stopped_) {
            // The mailbox is not finished: the driver must not record it as
            // done, so that a resumed run carries on after the last batch.
            results_.send(FailedMessage{item_, std::string(kStoppedByInterrupt)});
            final_sent_ = true;
            return;
        }
        results_.send(PstBatchMessage{item_, std::move(items), offset, final});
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
    bool final_sent() const { return final_sent_; }

private:
    const WorkItem& item_;
    Channel<WorkerMessage>& results_;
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
                        Channel<WorkerMessage>& results, const PstRuntimeCounters& counters) {
    QueueSink sink(item, results);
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
