// The run's output files in one place: opened afresh, or reopened where a
// stopped run left them for --resume; the journal lines that say how far
// they are safely written; and the account of the files that failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/posix_file.h"
#include "base/result.h"
#include "main/config.h"
#include "main/held_list.h"
#include "main/mailbox_progress.h"
#include "main/run_journal.h"
#include "output/exceptions_report.h"
#include "output/manifest.h"

namespace corvel {

struct RunCounters;
struct WorkItem;
struct WorkerShared;

// The files that failed, in the order they failed, as (display path,
// reason); and whether an output could not be written.
class FailureAccount {
public:
    explicit FailureAccount(RunCounters& counters) : counters_(counters) {}

    void add(std::string shown, std::string reason);
    // A failed write of an output counts the file as failed; running out of
    // space also stops new files from being started.
    void write_failed(const WorkItem& item, const std::filesystem::path& target,
                      const Error& error);
    // Part of what a file produced could not be written or kept (an
    // attachment saved to scratch space); the same, with the reason given.
    void part_failed(const WorkItem& item, const std::string& reason, ErrorKind kind);
    // Scratch space lives in the output directory too: a worker that ran
    // out of it (unpacking an archive, rendering pages) means the same.
    void stop_if_out_of_space(const Error& error);
    // An output (not a file's own) could not be written or flushed.
    void output_failed() { write_errors_ = true; }

    const std::vector<std::pair<std::string, std::string>>& failures() const { return failures_; }
    // Whether something of the top-level file's tree could not be written:
    // the file is then not finished, and --resume does it again.
    bool spoiled(const std::string& root_id) const { return spoiled_roots_.count(root_id) != 0; }
    bool out_of_space() const { return out_of_space_; }
    bool clean() const { return failures_.empty() && !write_errors_ && !out_of_space_; }

private:
    RunCounters& counters_;
    std::vector<std::pair<std::string, std::string>> failures_;
    std::unordered_set<std::string> spoiled_roots_;
    bool write_errors_ = false;
    bool out_of_space_ = false;
};

// What the journal of a stopped run says not to do again.
struct ResumeState {
    // Top-level files whose whole tree is written, and those that crashed
    // an earlier attempt (never tried again).
    std::unordered_set<std::string> finished_roots;
    std::unordered_set<std::string> crashed_ids;
    // Ids whose lines are already in the kept manifest.
    std::unordered_set<std::string> written_ids;
};

class RunOutputs {
public:
    // Creates the output tree, or reopens it cut back to the journal's
    // sizes; the crashed files of earlier attempts go into `account` and
    // the mailbox marks into `shared`. Prints why and returns false when
    // the run cannot start.
    bool open(const RunConfig& config, WorkerShared& shared, FailureAccount& account,
              ResumeState& resume);

    const std::filesystem::path& root() const { return root_; }
    // Absolute; files below it were unpacked by this run (random paths).
    const std::filesystem::path& temp_root() const { return temp_root_; }
    HierarchyManifest* manifest() { return manifest_ ? &*manifest_ : nullptr; }
    ExceptionsReport* exceptions() { return exceptions_ ? &*exceptions_ : nullptr; }
    BufferedWriter* rag() { return rag_ ? &*rag_ : nullptr; }
    HeldList& held() { return *held_; }

    // What a top-level file looked like when the run found it; its
    // finished line carries it (file_stamp).
    void set_stamp(const std::string& root_id, std::string stamp) {
        if (!stamp.empty()) stamps_[root_id] = std::move(stamp);
    }
    // The name the journal gives the top-level file `root_id` when it is not
    // its id (a part of a shared mailbox, progress_key).
    void set_progress_key(const std::string& root_id, std::string key) {
        progress_keys_[root_id] = std::move(key);
    }
    // Journals a top-level file whose tree is written, or how far a
    // mailbox got; the lines they stand for are flushed first.
    void journal_finished(const std::string& root_id);
    void journal_mailbox(const MailboxProgress::Mark& mark);
    // Lines still buffered belong to files already counted as done, so a
    // failed flush fails the run.
    void flush(FailureAccount& account);
    // Once every file is finished, before put_in_order (which journals the
    // sizes the outputs then have): keeps of the chunk export only the
    // lines `keep` accepts.
    Status filter_export(const std::function<bool(std::string_view line)>& keep);
    // The report lines written from here on (the index's refusals) are not
    // covered by the journal: a resumed run cuts them off and redoes them.
    void end_journalled_lines();
    // Once the run is over with nothing left to resume: the line outputs
    // in their fixed order, and the journal rewritten to match them, so
    // that every run of a tree leaves the same bytes however its workers
    // finished. The outputs are closed afterwards.
    void put_in_order(FailureAccount& account);

private:
    // Writes the journal afresh: its identity, the finished files and the
    // marks of mailboxes read in part, every line naming the outputs' sizes
    // of now.
    Status rewrite_journal();
    // The manifest's and the export's flushed sizes, when both are known.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> flushed_sizes();
    // The exceptions report's size once flushed; unknown when there is
    // none or it cannot be flushed.
    std::optional<std::uint64_t> exceptions_size();

    std::filesystem::path root_;
    std::filesystem::path temp_root_;
    std::optional<HierarchyManifest> manifest_;
    std::optional<ExceptionsReport> exceptions_;
    std::optional<BufferedWriter> rag_;
    std::optional<RunJournal> journal_;
    std::optional<HeldList> held_;
    // The journal's first line: the input and options the output is of.
    std::string identity_;
    std::unordered_map<std::string, std::string> stamps_;
    std::unordered_map<std::string, std::string> progress_keys_;
    const std::string& journal_key(const std::string& root_id) const {
        const auto key = progress_keys_.find(root_id);
        return key == progress_keys_.end() ? root_id : key->second;
    }
    // The exceptions report's size when the journalled lines ended.
    std::optional<std::uint64_t> journalled_exceptions_;
};

// A run that ended with nothing left to resume leaves only what has
// something to say: an empty report, an empty list of held files and an
// empty scratch folder say nothing, and an update that ended so is done.
void remove_settled_bookkeeping(const std::filesystem::path& output_root);

}  // namespace corvel
