#include "elastic/indexer.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <system_error>

#include "base/console.h"
#include "elastic/bulk.h"
#include "elastic/http_client.h"

namespace corvel {

namespace {

bool retryable_status(long status) { return status == 429 || (status >= 500 && status <= 599); }

bool cancelled(const IndexerHooks& hooks) {
    return hooks.cancel != nullptr && hooks.cancel->load();
}

// Sleeps for `delay`, or less once the run is stopping.
void pause(const IndexerHooks& hooks, std::chrono::milliseconds delay) {
    const auto until = std::chrono::steady_clock::now() + delay;
    while (!cancelled(hooks)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(50)));
    }
}

// Waits before retry number `attempt` (0-based): backoff x 2^attempt plus up
// to a quarter of that at random, so that many runs refused together by an
// overloaded cluster do not all come back at the same moment.
void back_off(const ElasticSettings& settings, const IndexerHooks& hooks, unsigned attempt,
              unsigned retries, std::string_view why) {
    static thread_local std::minstd_rand random{std::random_device{}()};
    const auto base = settings.backoff * (1LL << std::min(attempt, 20u));
    std::uniform_int_distribution<long long> jitter(0, base.count() / 4);
    const std::chrono::milliseconds delay = base + std::chrono::milliseconds(jitter(random));
    if (settings.verbose) {
        print_err(fmt::format("Elasticsearch bulk retry {}/{} in {} ms: {}", attempt + 1, retries,
                              delay.count(), why));
    }
    pause(hooks, delay);
}

// Serialises one document as its two bulk lines.
std::optional<std::string> bulk_lines(const ElasticSettings& settings, const ItemDocument& doc) {
    std::string lines;
    try {
        lines = action_line(settings.index, doc.metadata.lineage_id);
    } catch (const std::exception& e) {
        print_err(fmt::format("Elasticsearch action serialization error: {}", e.what()));
        return std::nullopt;
    }
    lines += '\n';
    nlohmann::json value;
    try {
        value = document_value(doc);
    } catch (const std::exception& e) {
        print_err(fmt::format("Elasticsearch document transform error: {}",
                              fmt::format("document to_value failed: {}", e.what())));
        return std::nullopt;
    }
    try {
        lines += value.dump();
    } catch (const std::exception& e) {
        print_err(fmt::format("Elasticsearch document serialization error: {}", e.what()));
        return std::nullopt;
    }
    lines += '\n';
    return lines;
}

}  // namespace

namespace {

constexpr unsigned kLostBatchesBeforeGivingUp = 3;

Error index_error(std::string text) {
    return make_error(ErrorKind::index, "index error: " + std::move(text));
}

// Sends batches, reporting the outcome of every document.
class BulkSender {
public:
    BulkSender(const ElasticSettings& settings, const IndexerHooks& hooks, IndexerStats& stats)
        : settings_(settings),
          hooks_(hooks),
          stats_(stats),
          client_(settings.limits, hooks.cancel),
          url_(settings.base_url + "/_bulk"),
          shown_(mask_url(url_)) {}

    // Sends the batch (retrying as the settings say) and leaves it empty.
    void send(std::vector<IndexEntry>& batch);
    // Ends every document of the batch without sending it.
    void give_up(std::vector<IndexEntry>& batch, const Error& why);

private:
    void report(const IndexEntry& entry, std::optional<Error> error) {
        if (hooks_.outcome) hooks_.outcome(IndexOutcome{entry.tag, std::move(error)});
    }
    // Ends the documents at `positions` of the batch with `why`.
    void fail(const std::vector<IndexEntry>& batch, const std::vector<std::size_t>& positions,
              const Error& why) {
        stats_.failed += positions.size();
        for (std::size_t i : positions) report(batch[i], why);
    }

    const ElasticSettings& settings_;
    const IndexerHooks& hooks_;
    IndexerStats& stats_;
    HttpClient client_;
    const std::string url_;
    const std::string shown_;
    // Batches given up on the transport in a row. After the first the server
    // is taken for gone: a batch is sent once, with no retries, until a
    // request gets an answer again; after kLostBatchesBeforeGivingUp none is
    // sent any more, so that a server that never answers costs the run a
    // few timeouts, not one per batch (--resume sends the rest).
    unsigned lost_batches_ = 0;
};

void BulkSender::give_up(std::vector<IndexEntry>& batch, const Error& why) {
    stats_.failed += batch.size();
    for (const IndexEntry& entry : batch) report(entry, why);
    batch.clear();
}

void BulkSender::send(std::vector<IndexEntry>& batch) {
    struct Clear {
        std::vector<IndexEntry>& batch;
        ~Clear() { batch.clear(); }
    } clear_on_return{batch};
    if (batch.empty()) return;
    const Error stopping =
        make_error(ErrorKind::interrupted, "index error: not indexed before the run stopped");
    if (cancelled(hooks_)) {
        give_up(batch, stopping);
        return;
    }

    if (lost_batches_ >= kLostBatchesBeforeGivingUp) {
        if (lost_batches_++ == kLostBatchesBeforeGivingUp) {
            print_err(fmt::format(
                "Elasticsearch server gone: the last {} bulk requests got no answer ({}); no "
                "more documents are sent",
                kLostBatchesBeforeGivingUp, shown_));
        }
        give_up(batch, index_error(fmt::format("not sent: the server did not answer the last {} "
                                               "bulk requests ({})",
                                               kLostBatchesBeforeGivingUp, shown_)));
        return;
    }
    std::vector<std::size_t> pending(batch.size());
    for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = i;
    std::vector<std::string> lines;
    lines.reserve(batch.size());
    for (const IndexEntry& entry : batch) {
        auto l = bulk_lines(settings_, entry.document);
        if (!l) {
            fail(batch, pending, index_error("the document could not be serialised"));
            return;
        }
        lines.push_back(std::move(*l));
    }

    const unsigned retries = lost_batches_ > 0 ? 0 : settings_.max_retries;
    std::string body;
    for (unsigned attempt = 0;; ++attempt) {
        const bool may_retry = attempt < retries;
        const std::uint64_t n = pending.size();
        body.clear();
        for (std::size_t i : pending) body += lines[i];

        auto outcome = client_.send({"POST", url_, "application/x-ndjson", body});
        if (!outcome && outcome.error_kind() == ErrorKind::interrupted) {
            fail(batch, pending, stopping);
            return;
        }
        if (!outcome) {
            const std::string why = fmt::format("{} ({})", outcome.error(), shown_);
            if (may_retry && !cancelled(hooks_)) {
                back_off(settings_, hooks_, attempt, retries, why);
                continue;
            }
            print_err(fmt::format("Elasticsearch bulk transport failed: {}", why));
            ++lost_batches_;
            fail(batch, pending, index_error(why));
            return;
        }
        lost_batches_ = 0;
        const HttpResponse& response = *outcome;
        if (response.status >= 400) {
            if (may_retry && retryable_status(response.status) && !cancelled(hooks_)) {
                back_off(settings_, hooks_, attempt, retries,
                         fmt::format("HTTP {} for {}", response.status, shown_));
                continue;
            }
            print_err(fmt::format("Elasticsearch bulk request failed: HTTP {} for {} body={}",
                                  response.status, shown_, cut_body(response.body, 600)));
            fail(batch, pending,
                 index_error(fmt::format("HTTP {} for {}", response.status, shown_)));
            return;
        }
        ++stats_.batches;
        if (response.status >= 300) {
            print_err(fmt::format("Elasticsearch bulk status {} for {}", response.status, shown_));
            fail(batch, pending,
                 index_error(fmt::format("HTTP {} for {}", response.status, shown_)));
            return;
        }
        nlohmann::json parsed;
        try {
            parsed = nlohmann::json::parse(response.body);
        } catch (const std::exception& e) {
            print_err(fmt::format("Elasticsearch response parse error: {}", e.what()));
            fail(batch, pending,
                 index_error(fmt::format("the answer from {} is not JSON", shown_)));
            return;
        }

        BulkEvaluation evaluation = evaluate_bulk_response(parsed, n);
        // Items refused for load or a server fault go out again while tries
        // are left; every other failure is final now.
        std::vector<BulkFailure> final_failures;
        std::vector<std::size_t> again;
        std::vector<bool> failed(n, false);
        for (BulkFailure& f : evaluation.failures) {
            if (f.position >= n || failed[f.position]) continue;
            failed[f.position] = true;
            if (may_retry && f.retryable && !cancelled(hooks_)) {
                again.push_back(pending[f.position]);
            } else {
                stats_.failed += 1;
                report(batch[pending[f.position]], index_error(f.key));
                final_failures.push_back(std::move(f));
            }
        }
        std::uint64_t indexed = 0;
        for (std::size_t j = 0; j < n; ++j) {
            if (failed[j]) continue;
            ++indexed;
            report(batch[pending[j]], std::nullopt);
        }
        stats_.indexed += indexed;
        const std::uint64_t given_up = final_failures.size();
        if (given_up > 0) {
            std::vector<std::string_view> paths;
            paths.reserve(n);
            for (std::size_t i : pending) paths.push_back(batch[i].document.source.file_path);
            FailureReport report = report_failures(final_failures, paths);
            print_err(fmt::format(
                "Elasticsearch bulk partial failure: failed={} indexed={} index={} reasons={}",
                given_up, indexed, settings_.index, report.reasons));
            if (settings_.verbose) {
                for (const auto& sample : report.samples) {
                    print_err(fmt::format("Elasticsearch bulk failure sample: {}", sample));
                }
            }
        }
        if (again.empty()) return;
        back_off(settings_, hooks_, attempt, retries,
                 fmt::format("{} of {} items refused with 429 or 5xx", again.size(), n));
        if (cancelled(hooks_)) {
            fail(batch, again, stopping);
            return;
        }
        pending = std::move(again);
    }
}

}  // namespace

std::uint64_t queued_size(const ItemDocument& document) {
    std::uint64_t bytes = 1024 + document.content.size();
    for (const std::string& chunk : document.metadata.chunks) bytes += chunk.size();
    return bytes;
}

IndexerStats run_indexer(const ElasticSettings& settings, IndexQueue& queue,
                         const IndexerHooks& hooks) {
    IndexerStats stats;
    BulkSender sender(settings, hooks, stats);
    const std::uint64_t bulk_size = std::max<std::uint64_t>(settings.bulk_size, 1);
    // Very long intervals are waits without end; clamping keeps the clock
    // arithmetic from overflowing.
    const auto interval = std::clamp(settings.flush_interval, std::chrono::milliseconds(1),
                                     std::chrono::milliseconds(1'000'000'000'000LL));
    std::vector<IndexEntry> batch;
    batch.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bulk_size, 65536)));

    auto take = [&](IndexEntry entry) {
        ++stats.queued;
        if (hooks.taken) hooks.taken(entry);
        batch.push_back(std::move(entry));
        if (batch.size() >= bulk_size) sender.send(batch);
    };
    // While cancelled the queue is still drained, so that nothing waits for
    // room, and every document left ends as interrupted.
    auto wait = [&] { return cancelled(hooks) ? std::chrono::milliseconds(50) : interval; };
    while (true) {
        if (auto entry = queue.receive_for(wait())) {
            take(std::move(*entry));
            continue;
        }
        if (queue.closed()) {
            // Documents sent just before the close are still delivered.
            if (auto entry = queue.try_receive()) {
                take(std::move(*entry));
                continue;
            }
            break;
        }
        if (!batch.empty()) sender.send(batch);
    }
    if (!batch.empty()) sender.send(batch);
    return stats;
}

struct Indexer::State {
    IndexQueue queue;
    std::optional<IndexerStats> stats;  // unset when the thread failed
    std::atomic<bool> cancel{false};
    Channel<IndexOutcome> outcomes;

    // The queue bound: documents and bytes sent and not yet taken.
    std::mutex mutex;
    std::condition_variable room;
    std::condition_variable ended;
    std::uint64_t waiting_documents = 0;
    std::uint64_t waiting_bytes = 0;
    bool done = false;
    // When set, the moment the requests in flight are cut off.
    std::optional<std::chrono::steady_clock::time_point> deadline;

    // Cancels once the deadline has passed; called by whoever waits.
    void check_deadline() {
        std::lock_guard lock(mutex);
        if (deadline && std::chrono::steady_clock::now() >= *deadline) cancel.store(true);
    }
};

Indexer::Indexer(ElasticSettings settings) : state_(std::make_shared<State>()) {
    if (settings.queue_documents == 0) {
        settings.queue_documents = 2 * std::max<std::uint64_t>(settings.bulk_size, 1);
    }
    settings.queue_bytes = std::max<std::uint64_t>(settings.queue_bytes, 1);
    try {
        thread_ = std::thread([state = state_, settings = std::move(settings)] {
            IndexerHooks hooks;
            hooks.cancel = &state->cancel;
            hooks.outcome = [&](IndexOutcome outcome) { state->outcomes.send(std::move(outcome)); };
            hooks.taken = [&](const IndexEntry& entry) {
                {
                    std::lock_guard lock(state->mutex);
                    state->waiting_documents -= 1;
                    state->waiting_bytes -= queued_size(entry.document);
                }
                state->room.notify_all();
            };
            try {
                state->stats = run_indexer(settings, state->queue, hooks);
            } catch (...) {
                // Later documents are refused with the queue-closed message.
                state->queue.close();
            }
            // Documents the thread never took (it failed) come back unsent.
            while (auto entry = state->queue.try_receive()) {
                state->outcomes.send(IndexOutcome{
                    entry->tag, make_error(ErrorKind::index, "index error: the indexer failed")});
            }
            {
                std::lock_guard lock(state->mutex);
                state->done = true;
            }
            state->room.notify_all();
            state->ended.notify_all();
        });
        limits_ = {settings.queue_documents, settings.queue_bytes};
    } catch (const std::system_error&) {
        state_->queue.close();  // reported like a failed thread
        state_->done = true;
    }
}

Indexer::~Indexer() {
    if (thread_.joinable()) {
        close();
        stop_after(std::chrono::milliseconds(0));
        thread_.join();
    }
}

bool Indexer::submit(ItemDocument document, std::uint64_t tag,
                     const std::function<bool()>& give_up) {
    const std::uint64_t bytes = queued_size(document);
    {
        std::unique_lock lock(state_->mutex);
        while (!state_->done && state_->waiting_documents > 0 &&
               (state_->waiting_documents >= limits_.documents ||
                state_->waiting_bytes + bytes > limits_.bytes)) {
            state_->room.wait_for(lock, std::chrono::milliseconds(100));
            lock.unlock();
            state_->check_deadline();
            if (give_up && give_up()) return false;
            lock.lock();
        }
        state_->waiting_documents += 1;
        state_->waiting_bytes += bytes;
    }
    if (!state_->queue.send(IndexEntry(std::move(document), tag))) {
        {
            std::lock_guard lock(state_->mutex);
            state_->waiting_documents -= 1;
            state_->waiting_bytes -= bytes;
        }
        print_err("Elasticsearch queue closed; skipping index: sending on a disconnected channel");
        return false;
    }
    return true;
}

std::vector<IndexOutcome> Indexer::take_outcomes() {
    std::vector<IndexOutcome> out;
    while (auto outcome = state_->outcomes.try_receive()) out.push_back(std::move(*outcome));
    return out;
}

void Indexer::close() { state_->queue.close(); }

void Indexer::stop_after(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(state_->mutex);
        const auto when = std::chrono::steady_clock::now() + grace;
        if (!state_->deadline || when < *state_->deadline) state_->deadline = when;
    }
    state_->check_deadline();
}

bool Indexer::wait_for(std::chrono::milliseconds timeout) {
    state_->check_deadline();
    std::unique_lock lock(state_->mutex);
    return state_->ended.wait_for(lock, timeout, [&] { return state_->done; });
}

void Indexer::finish() {
    close();
    if (thread_.joinable()) thread_.join();
    if (state_->stats) {
        const IndexerStats& s = *state_->stats;
        print_out(fmt::format("Elasticsearch: queued={} indexed={} failed={} batches={}", s.queued,
                              s.indexed, s.failed, s.batches));
    } else {
        print_err("Elasticsearch worker thread panicked.");
    }
}

}  // namespace corvel
