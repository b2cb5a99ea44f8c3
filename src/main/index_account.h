// The documents sent to the index and not yet acknowledged. A top-level
// file counts as finished (journalled, skipped by --resume) only once each
// of its documents is acknowledged; a document the index finally gave up
// fails its file ("Failed: <path> => index error: ..."), and one cut off
// because the run is stopping leaves its file to be redone.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "elastic/indexer.h"
#include "main/root_tracker.h"
#include "main/run_outputs.h"
#include "pipeline/work_item.h"

namespace corvel {

class IndexAccount {
public:
    IndexAccount(RootTracker& roots, FailureAccount& account) : roots_(roots), account_(account) {}

    // The item `item_id` of `work`, with its lineage, is about to be
    // queued: its tag. It holds its top-level file (and the mailbox batch
    // being written) open until its outcome.
    std::uint64_t sent(const WorkItem& work, const std::string& item_id,
                       const std::vector<std::string>& lineage_path);
    // A duplicate's small document, sent again by the duplicate pass once
    // every file is written (`shown`: the path of the file it came from).
    // Its file is counted done already and is not held; the outcome counts
    // as any document's, and what the index does not acknowledge stays
    // listed for a later run to send (unacknowledged_duplicates).
    std::uint64_t sent_duplicate(const std::string& item_id, const std::string& root_id,
                                 std::string shown);
    // What came back from the indexer.
    void settle(const IndexOutcome& outcome);
    // The "index" lines of exceptions.jsonl. Written once the indexer has
    // ended, after the journal's last line: a resumed run cuts them off
    // with the rest of the unfinished files' lines and writes them again
    // only if those files fail again.
    void write_exceptions(RunOutputs& outputs);

    // Top-level files waiting on the index, or left unfinished by
    // documents the stop cut off.
    std::uint64_t unfinished_files() const;
    // Duplicates sent again whose small document the index has not
    // acknowledged (refused, cut off by a stop, or still waiting), by item
    // id in order.
    const std::set<std::string>& unacknowledged_duplicates() const { return open_duplicates_; }

private:
    struct Pending {
        WorkItem document;  // stands for the document in the root's count
        std::string shown;  // the display path of the file it came from
        bool held = true;   // counted in its root (not a duplicate sent again)
    };
    struct Refused {
        std::string id, shown, reason;
    };
    RootTracker& roots_;
    FailureAccount& account_;
    std::uint64_t next_tag_ = 1;
    std::unordered_map<std::uint64_t, Pending> pending_;
    std::unordered_set<std::string> failed_files_;
    std::unordered_set<std::string> interrupted_roots_;
    std::vector<Refused> refused_;
    std::set<std::string> open_duplicates_;
};

}  // namespace corvel
