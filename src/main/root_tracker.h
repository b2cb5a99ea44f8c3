// Which top-level files still have work in flight. Every work item sent
// counts against the top-level file it came from, and off again when it
// ends; a file whose whole tree ended goes into the journal (unless a part
// of it failed, so that --resume redoes it), and its bytes into the
// progress display. Mailboxes are credited with the share of their bytes
// their messages read so far stand for, and journalled as their batches
// are written.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "main/mailbox_progress.h"
#include "main/progress.h"
#include "main/run_outputs.h"
#include "pipeline/work_item.h"

namespace corvel {

class RootTracker {
public:
    // `timed`: remember when each work item was sent, for the log.
    RootTracker(RunOutputs& outputs, Progress& progress, bool timed)
        : outputs_(outputs), progress_(progress), timed_(timed) {}

    // A top-level file of `size` bytes that will be sent.
    void add_root(const std::string& root_id, std::uint64_t size) { root_bytes_[root_id] = size; }
    // Before a work item is sent: a worker may take it, and crash on it, at once.
    void hold(const WorkItem& item);
    // A work item ended; `finished` when it needs no redoing.
    void settle(const WorkItem& item, bool finished);
    // A document sent to the index, standing in as a work item of its own
    // tree (an id no work item has, the item's lineage): it holds its
    // top-level file, and the mailbox batch it came from, until the index
    // acknowledged it. One the index did not take keeps its batch from
    // counting as written, so --resume reads the mailbox from there again.
    void hold_document(const WorkItem& document);
    void settle_document(const WorkItem& document, bool indexed);

    // Something `item` produced could not be written: its top-level file is
    // not finished, nor are the mailbox batches it belongs to.
    void spoil(const WorkItem& item);
    // Work items sent between these two calls descend from the batch.
    void begin_batch(const std::string& mailbox_id, const MailboxMark& mark);
    void end_batch();
    // How far the walk of a mailbox got, for the progress display.
    void mailbox_walked(const std::string& mailbox_id, std::uint64_t walked,
                        std::uint64_t messages);
    void mailbox_ended(const WorkItem& item);

    // Seconds since the work item was sent (0 when not timed).
    double seconds_since_sent(const std::string& id);

private:
    // Counts the work item off its top-level file; journals the file once
    // its tree is done.
    void close_root(const std::string& root_id, bool finished);

    RunOutputs& outputs_;
    Progress& progress_;
    const bool timed_;
    MailboxProgress mailbox_progress_;
    std::unordered_map<std::string, std::uint64_t> open_roots_;
    std::unordered_set<std::string> unfinished_roots_;
    // Sizes of the top-level files not yet ended: the progress display's measure.
    std::unordered_map<std::string, std::uint64_t> root_bytes_;
    std::unordered_map<std::string, std::uint64_t> mailbox_credit_;
    std::uint64_t partial_bytes_ = 0;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> sent_at_;
};

}  // namespace corvel
