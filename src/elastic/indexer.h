// The Elasticsearch indexer: the pre-check at run start, the indexer thread
// that batches documents by count and idle time and sends them through the
// bulk API, and the handle the run driver feeds. Every document queued comes
// back as an outcome (indexed, or the error that cost it), so that the run
// counts a file done only once the index holds what it produced.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "elastic/http_client.h"
#include "elastic/index_requests.h"
#include "output/item_document.h"

namespace corvel {

struct ElasticSettings {
    std::string base_url;  // without trailing '/'; may carry user:password@
    std::string index = "corvel-items";
    std::chrono::milliseconds flush_interval{2000};
    std::uint64_t bulk_size = 200;
    bool verbose = false;
    // A batch refused by the transport, with 429 or with a 5xx (or the items
    // of it refused so) is sent again up to this many times, after
    // backoff, 2 x backoff, 4 x backoff, each plus up to a quarter of jitter.
    // Once a batch was given up on the transport, later batches are sent
    // once each until one gets through: a server that is gone costs one
    // timeout per batch, not four.
    unsigned max_retries = 3;
    std::chrono::milliseconds backoff{1000};
    HttpLimits limits;
    // Documents waiting for the indexer thread, at most: the driver waits
    // for room (0: twice the bulk size). A single document larger than the
    // byte bound is still taken when nothing else waits.
    std::uint64_t queue_documents = 0;
    std::uint64_t queue_bytes = 64 * 1024 * 1024;
};

struct IndexerStats {
    std::uint64_t queued = 0;
    std::uint64_t indexed = 0;
    std::uint64_t failed = 0;
    std::uint64_t batches = 0;
};

// A document with the caller's tag, which its outcome carries back.
struct IndexEntry {
    IndexEntry(ItemDocument d, std::uint64_t t = 0) : document(std::move(d)), tag(t) {}
    ItemDocument document;
    std::uint64_t tag = 0;
};

// No error: the server acknowledged the document. Kind index: given up
// (the message starts "index error: "); kind interrupted: not sent, or cut
// off, because the run is stopping.
struct IndexOutcome {
    std::uint64_t tag = 0;
    std::optional<Error> error;
};

using IndexQueue = Channel<IndexEntry>;

struct IndexerHooks {
    std::function<void(IndexOutcome)> outcome;
    // A document left the queue.
    std::function<void(const IndexEntry&)> taken;
    // Once true: the request in flight is cut off, nothing more is sent, and
    // every document left ends as interrupted.
    const std::atomic<bool>* cancel = nullptr;
};

// The body of the indexer thread; returns when the queue is closed and
// everything in it has been sent (or, once cancelled, given up).
IndexerStats run_indexer(const ElasticSettings& settings, IndexQueue& queue,
                         const IndexerHooks& hooks = {});

// Bytes a document is counted for in the queue bound.
std::uint64_t queued_size(const ItemDocument& document);

// What the run driver holds: the sending end and the thread.
class Indexer {
public:
    // Starts the indexer thread.
    explicit Indexer(ElasticSettings settings);
    // Cancels what is still in flight and waits for the thread.
    ~Indexer();
    Indexer(const Indexer&) = delete;
    Indexer& operator=(const Indexer&) = delete;

    // Queues the document, waiting while the queue is full; `give_up` is
    // asked every 100 ms meanwhile, and true returns at once with the
    // document not queued (false). When the indexer has gone away, prints
    // "Elasticsearch queue closed; skipping index: ..." and returns false.
    bool submit(ItemDocument document, std::uint64_t tag = 0,
                const std::function<bool()>& give_up = {});
    // The outcomes that have come back since the last call.
    std::vector<IndexOutcome> take_outcomes();
    // Closes the queue: the thread sends what is left and ends.
    void close();
    // Lets the requests in flight and the documents queued go on for at
    // most `grace`, then cuts them off (0: at once). A later call may only
    // shorten the time.
    void stop_after(std::chrono::milliseconds grace);
    // Waits up to `timeout` for the thread to end; true once it has.
    bool wait_for(std::chrono::milliseconds timeout);
    // Waits for the thread and prints its counters (or that it failed).
    void finish();

private:
    struct State;
    std::shared_ptr<State> state_;
    struct Limits {
        std::uint64_t documents = 1;
        std::uint64_t bytes = 1;
    } limits_;
    std::thread thread_;
};

}  // namespace corvel
