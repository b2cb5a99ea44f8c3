// The run's side of the index: the indexer when the run has one, the
// account of the documents it holds, and the duplicates left for the next
// run to send.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "elastic/indexer.h"
#include "main/config.h"
#include "main/duplicates.h"
#include "main/index_account.h"
#include "main/item_writer.h"
#include "main/root_tracker.h"
#include "main/run_outputs.h"

namespace corvel {

class RunIndex {
public:
    RunIndex(RootTracker& roots, FailureAccount& account) : account_(roots, account) {}

    // With an index configured: starts the indexer and has `writer` queue
    // every item for it; `between` runs while a full queue holds it back.
    void start(const RunConfig& config, ItemWriter& writer, std::function<void()> between);
    // What duplicate marking needs to send the small documents again.
    DuplicateIndexing for_duplicates(std::function<void()> between);

    // Takes the outcomes the indexer handed back.
    void settle();
    // After a request to stop: documents already queued get a short while;
    // the run does not wait on a slow or silent index for long.
    void stop_soon();
    // Once the last file is written: lets the indexer send what it holds,
    // running `between` while it waits, and settles every document; the
    // index's lines of the report follow the journalled lines.
    void wait(RunOutputs& outputs, const std::function<void()>& between);
    // Lists for the next run the duplicates the index did not take.
    void keep_unacknowledged(const RunOutputs& outputs, FailureAccount& failures) const;
    void finish();

    bool active() const { return indexer_.has_value(); }
    const IndexAccount& account() const { return account_; }

private:
    std::optional<Indexer> indexer_;
    IndexAccount account_;
};

}  // namespace corvel
