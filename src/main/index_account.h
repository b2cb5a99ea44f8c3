// The documents sent to the index and not yet acknowledged. A top-level
// file counts as finished (journalled, skipped by --resume) only once each
// of its documents is acknowledged; a document the index finally gave up
// fails its file ("Failed: <path> => index error: ..."), and one cut off
// because the run is stopping leaves its file to be redone.
#pragma once

#include <cstdint>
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

private:
    struct Pending {
        WorkItem document;  // stands for the document in the root's count
        std::string shown;  // the display path of the file it came from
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
};

}  // namespace corvel
