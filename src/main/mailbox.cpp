#include "main/mailbox.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstring>
#include <exception>

#include "main/mbox_stream.h"
#include "pipeline/paths.h"
#include "pst/pst_extract.h"

namespace corvel {

namespace {

class QueueSink final : public PstSink {
public:
    QueueSink(const WorkItem& item, Channel<WorkerMessage>& results) : item_(item), results_(results) {}

    void progress(std::string text) override { results_.send(ProgressMessage{std::move(text)}); }
    void batch(std::vector<ItemRecord> items, std::uint64_t offset, bool final) override {
        results_.send(PstBatchMessage{item_, std::move(items), offset, final});
        if (final) final_sent_ = true;
    }
    bool final_sent() const { return final_sent_; }

private:
    const WorkItem& item_;
    Channel<WorkerMessage>& results_;
    bool final_sent_ = false;
};

struct ThreadArgs {
    const WorkItem* item;
    QueueSink* sink;
    const PstRuntimeCounters* counters;
};

void* mailbox_main(void* raw) {
    auto* args = static_cast<ThreadArgs*>(raw);
    try {
        if (args->item->extension == "mbox") {
            stream_mbox(args->item->path, display_path(args->item->path), *args->sink);
        } else {
            stream_pst(args->item->path, display_path(args->item->path), *args->sink,
                       *args->counters);
        }
    } catch (...) {
        // Reported by the worker as an abnormal end.
    }
    return nullptr;
}

}  // namespace

void run_mailbox_thread(const WorkItem& item, Channel<WorkerMessage>& results,
                        const PstRuntimeCounters& counters) {
    QueueSink sink(item, results);
    ThreadArgs args{&item, &sink, &counters};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // libpff recurses over the mailbox's B-trees; deep or hostile files need
    // far more than the default stack.
    pthread_attr_setstacksize(&attr, 64u << 20);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &mailbox_main, &args);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        results.send(FailedMessage{item, fmt::format("PST thread spawn failed: {}", std::strerror(rc))});
        return;
    }
    pthread_join(thread, nullptr);
    if (!sink.final_sent()) results.send(FailedMessage{item, "PST extraction thread panicked"});
}

}  // namespace corvel
