#include "elastic/indexer.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <system_error>

#include "base/console.h"
#include "base/unicode.h"
#include "elastic/bulk.h"
#include "elastic/http_client.h"

namespace corvel {

namespace {

std::string cut_body(std::string_view body, std::size_t chars) {
    std::string out = truncate_chars(body, chars);
    if (out.size() < body.size()) out += "...";
    return out;
}

bool retryable_status(long status) { return status == 429 || (status >= 500 && status <= 599); }

// Waits before retry number `attempt` (0-based): backoff x 2^attempt plus up
// to a quarter of that at random, so that many runs refused together by an
// overloaded cluster do not all come back at the same moment.
void back_off(const ElasticSettings& settings, unsigned attempt, std::string_view why) {
    static thread_local std::minstd_rand random{std::random_device{}()};
    const auto base = settings.backoff * (1LL << std::min(attempt, 20u));
    std::uniform_int_distribution<long long> jitter(0, base.count() / 4);
    const std::chrono::milliseconds delay = base + std::chrono::milliseconds(jitter(random));
    if (settings.verbose) {
        print_err(fmt::format("Elasticsearch bulk retry {}/{} in {} ms: {}", attempt + 1,
                              settings.max_retries, delay.count(), why));
    }
    std::this_thread::sleep_for(delay);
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

std::optional<std::string> elastic_preflight(const std::string& base_url,
                                             const std::string& index) {
    HttpClient client;
    const std::string root = base_url + "/";
    auto answer = client.send({"GET", root, {}, {}});
    if (!answer) return fmt::format("{} ({})", answer.error(), mask_url(root));
    if (answer->status >= 300)
        return fmt::format("HTTP {} from {}", answer->status, mask_url(root));

    const std::string index_url = base_url + "/" + index;
    const std::string shown = mask_url(index_url);
    auto check = client.send({"HEAD", index_url, {}, {}});
    if (!check)
        return fmt::format("Elasticsearch index check transport error: {} ({})", check.error(),
                           shown);
    if (check->status < 300) return std::nullopt;
    if (check->status != 404) {
        if (check->status >= 400) {
            return fmt::format("Elasticsearch index check failed: HTTP {} from {} body={}",
                               check->status, shown, cut_body(check->body, 400));
        }
        return fmt::format("Elasticsearch index check failed: HTTP {} from {}", check->status,
                           shown);
    }

    auto create = client.send({"PUT", index_url, "application/json", "{}"});
    if (!create)
        return fmt::format("Elasticsearch index create transport error: {} ({})", create.error(),
                           shown);
    if (create->status >= 400) {
        return fmt::format("Elasticsearch index create failed: HTTP {} for {} body={}",
                           create->status, shown, cut_body(create->body, 400));
    }
    if (create->status >= 300) {
        return fmt::format("Elasticsearch index create failed: HTTP {} for {}", create->status,
                           shown);
    }
    return std::nullopt;
}

void send_bulk(const ElasticSettings& settings, std::vector<ItemDocument>& batch,
               IndexerStats& stats, HttpClient& client) {
    struct Clear {
        std::vector<ItemDocument>& batch;
        ~Clear() { batch.clear(); }
    } clear_on_return{batch};
    if (batch.empty()) return;

    std::vector<std::string> lines;
    lines.reserve(batch.size());
    for (const ItemDocument& doc : batch) {
        auto l = bulk_lines(settings, doc);
        if (!l) {
            stats.failed += batch.size();
            return;
        }
        lines.push_back(std::move(*l));
    }

    const std::string url = settings.base_url + "/_bulk";
    const std::string shown = mask_url(url);
    // Positions in `batch` of the documents still to be sent.
    std::vector<std::size_t> pending(batch.size());
    for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = i;
    std::string body;

    for (unsigned attempt = 0;; ++attempt) {
        const bool may_retry = attempt < settings.max_retries;
        const std::uint64_t n = pending.size();
        body.clear();
        for (std::size_t i : pending) body += lines[i];

        auto outcome = client.send({"POST", url, "application/x-ndjson", body});
        if (!outcome) {
            if (may_retry) {
                back_off(settings, attempt, fmt::format("{} ({})", outcome.error(), shown));
                continue;
            }
            print_err(fmt::format("Elasticsearch bulk transport failed: {} ({})", outcome.error(),
                                  shown));
            stats.failed += n;
            return;
        }
        const HttpResponse& response = *outcome;
        if (response.status >= 400) {
            if (may_retry && retryable_status(response.status)) {
                back_off(settings, attempt, fmt::format("HTTP {} for {}", response.status, shown));
                continue;
            }
            print_err(fmt::format("Elasticsearch bulk request failed: HTTP {} for {} body={}",
                                  response.status, shown, cut_body(response.body, 600)));
            stats.failed += n;
            return;
        }
        ++stats.batches;
        if (response.status >= 300) {
            print_err(fmt::format("Elasticsearch bulk status {} for {}", response.status, shown));
            stats.failed += n;
            return;
        }
        nlohmann::json parsed;
        try {
            parsed = nlohmann::json::parse(response.body);
        } catch (const std::exception& e) {
            print_err(fmt::format("Elasticsearch response parse error: {}", e.what()));
            stats.failed += n;
            return;
        }

        BulkEvaluation evaluation = evaluate_bulk_response(parsed, n);
        // Items refused for load or a server fault go out again while tries
        // are left; every other failure is final now.
        std::vector<BulkFailure> final_failures;
        std::vector<std::size_t> again;
        for (BulkFailure& f : evaluation.failures) {
            if (may_retry && f.retryable && f.position < n) {
                again.push_back(pending[f.position]);
            } else {
                final_failures.push_back(std::move(f));
            }
        }
        const std::uint64_t failed_items = evaluation.failed_items;
        const std::uint64_t indexed = failed_items > n ? 0 : n - failed_items;
        const std::uint64_t given_up = failed_items - again.size();
        stats.indexed += indexed;
        stats.failed += given_up;
        if (given_up > 0) {
            std::vector<std::string_view> paths;
            paths.reserve(n);
            for (std::size_t i : pending) paths.push_back(batch[i].source.file_path);
            FailureReport report = report_failures(final_failures, paths);
            print_err(fmt::format(
                "Elasticsearch bulk partial failure: failed={} indexed={} index={} reasons={}",
                given_up, indexed, settings.index, report.reasons));
            if (settings.verbose) {
                for (const auto& sample : report.samples) {
                    print_err(fmt::format("Elasticsearch bulk failure sample: {}", sample));
                }
            }
        }
        if (again.empty()) return;
        back_off(settings, attempt,
                 fmt::format("{} of {} items refused with 429 or 5xx", again.size(), n));
        pending = std::move(again);
    }
}

IndexerStats run_indexer(const ElasticSettings& settings, IndexQueue& queue) {
    IndexerStats stats;
    HttpClient client;
    const std::uint64_t bulk_size = std::max<std::uint64_t>(settings.bulk_size, 1);
    // Very long intervals are waits without end; clamping keeps the clock
    // arithmetic from overflowing.
    const auto interval = std::clamp(settings.flush_interval, std::chrono::milliseconds(1),
                                     std::chrono::milliseconds(1'000'000'000'000LL));
    std::vector<ItemDocument> batch;
    batch.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bulk_size, 65536)));

    auto take = [&](ItemDocument doc) {
        ++stats.queued;
        batch.push_back(std::move(doc));
        if (batch.size() >= bulk_size) send_bulk(settings, batch, stats, client);
    };
    while (true) {
        if (auto doc = queue.receive_for(interval)) {
            take(std::move(*doc));
            continue;
        }
        if (queue.closed()) {
            // Documents sent just before the close are still delivered.
            if (auto doc = queue.try_receive()) {
                take(std::move(*doc));
                continue;
            }
            break;
        }
        if (!batch.empty()) send_bulk(settings, batch, stats, client);
    }
    if (!batch.empty()) send_bulk(settings, batch, stats, client);
    return stats;
}

struct Indexer::State {
    IndexQueue queue;
    std::optional<IndexerStats> stats;  // unset when the thread failed
};

Indexer::Indexer(ElasticSettings settings) : state_(std::make_shared<State>()) {
    try {
        thread_ = std::thread([state = state_, settings = std::move(settings)] {
            try {
                state->stats = run_indexer(settings, state->queue);
            } catch (...) {
                // Later documents are refused with the queue-closed message.
                state->queue.close();
            }
        });
    } catch (const std::system_error&) {
        state_->queue.close();  // reported like a failed thread
    }
}

Indexer::~Indexer() {
    if (thread_.joinable()) {
        close();
        thread_.join();
    }
}

void Indexer::submit(ItemDocument document) {
    if (!state_->queue.send(std::move(document))) {
        print_err("Elasticsearch queue closed; skipping index: sending on a disconnected channel");
    }
}

void Indexer::close() { state_->queue.close(); }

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
