/*
 * Wraps an optional indexer and the IndexAccount that tracks its documents. start creates the
 * indexer only when an index is configured, and settle moves the indexer's outcomes into the
 * account. wait drains the indexer at the end of the run, before the account's exception lines are
 * written. Most methods return at once when there is no indexer.
 */
#include "main/run_index.h"

#include <fmt/format.h>

#include <utility>

#include "base/console.h"
#include "base/paths.h"
#include "main/indexing.h"

namespace corvel {

namespace {

// How long stop_soon lets already queued documents go on after a stop request.
constexpr std::chrono::seconds kIndexGrace{5};

// Runs `between` and goes on: the callers never give up a document.
std::function<bool()> never_give_up(std::function<void()> between) {
    // Returning false tells the waiting side not to give the document up, so it keeps running
    // between and waiting.
    return [between = std::move(between)] {
        between();
        return false;
    };
}

}  // namespace

void RunIndex::start(const RunConfig& config, ItemWriter& writer, std::function<void()> between) {
    if (!config.elastic) return;
    indexer_.emplace(elastic_settings(*config.elastic, config.verbose()));
    writer.set_indexer(&*indexer_, &account_, never_give_up(std::move(between)));
}

DuplicateIndexing RunIndex::for_duplicates(std::function<void()> between) {
    return DuplicateIndexing{indexer_ ? &*indexer_ : nullptr, &account_,
                             never_give_up(std::move(between))};
}

void RunIndex::settle() {
    if (!indexer_) return;
    for (const IndexOutcome& outcome : indexer_->take_outcomes()) account_.settle(outcome);
}

void RunIndex::stop_soon() {
    if (indexer_) indexer_->stop_after(kIndexGrace);
}

void RunIndex::wait(RunOutputs& outputs, const std::function<void()>& between) {
    if (!indexer_) return;
    indexer_->close();
    // Polls every 100 ms, settling outcomes and running between each time; the settle after the
    // loop takes the outcomes that arrived with the last wait.
    while (!indexer_->wait_for(std::chrono::milliseconds(100))) {
        settle();
        between();
    }
    settle();
    // After the journal's last line: a resumed run cuts these off with the
    // other lines of the files it redoes.
    outputs.end_journalled_lines();
    account_.write_exceptions(outputs);
}

void RunIndex::keep_unacknowledged(const RunOutputs& outputs, FailureAccount& failures) const {
    // A failed write is printed and counted as an output failure, and the run continues.
    if (auto st = write_index_pending(outputs.root(), account_.unacknowledged_duplicates()); !st) {
        print_err(fmt::format("Failed to write {}: {}",
                              display_path(outputs.root() / kIndexPendingFile), st.error()));
        failures.output_failed();
    }
}

void RunIndex::finish() {
    if (indexer_) indexer_->finish();
}

}  // namespace corvel
