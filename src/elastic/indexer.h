// The Elasticsearch indexer: the pre-check at run start, the indexer thread
// that batches documents by count and idle time and sends them through the
// bulk API, and the handle the run driver feeds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "output/item_document.h"

namespace corvel {

class HttpClient;

struct ElasticSettings {
    std::string base_url;  // without trailing '/'; may carry user:password@
    std::string index = "corvel-items";
    std::chrono::milliseconds flush_interval{2000};
    std::uint64_t bulk_size = 200;
    bool verbose = false;
    // A batch refused by the transport, with 429 or with a 5xx (or the items
    // of it refused so) is sent again up to this many times, after
    // backoff, 2 x backoff, 4 x backoff, each plus up to a quarter of jitter.
    unsigned max_retries = 3;
    std::chrono::milliseconds backoff{1000};
};

struct IndexerStats {
    std::uint64_t queued = 0;
    std::uint64_t indexed = 0;
    std::uint64_t failed = 0;
    std::uint64_t batches = 0;
};

using IndexQueue = Channel<ItemDocument>;

// Checks that the server answers and that the index exists, creating it when
// the server says 404. Returns the message of the first failure.
std::optional<std::string> elastic_preflight(const std::string& base_url, const std::string& index);

// Sends the batch (retrying as the settings say) and leaves it empty.
void send_bulk(const ElasticSettings& settings, std::vector<ItemDocument>& batch,
               IndexerStats& stats, HttpClient& client);

// The body of the indexer thread; returns when the queue is closed and
// everything in it has been sent.
IndexerStats run_indexer(const ElasticSettings& settings, IndexQueue& queue);

// What the run driver holds: the sending end and the thread.
class Indexer {
public:
    // Starts the indexer thread.
    explicit Indexer(ElasticSettings settings);
    ~Indexer();
    Indexer(const Indexer&) = delete;
    Indexer& operator=(const Indexer&) = delete;

    // Queues the document; when the indexer has gone away, prints
    // "Elasticsearch queue closed; skipping index: ..." and drops it.
    void submit(ItemDocument document);
    // Closes the queue: the thread sends what is left and ends.
    void close();
    // Waits for the thread and prints its counters (or that it failed).
    void finish();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace corvel
