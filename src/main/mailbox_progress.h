// How far each mailbox in flight is written. A batch of a mailbox's items
// counts as written once its items are and every work item sent for them
// (attachments, the entries of attached archives, mailboxes attached to
// them, and so on down) has reached its end; the items of the longest run
// of written batches from the mailbox's start are safe to skip when a
// stopped run resumes. The driver feeds this and journals each new mark.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "main/run_journal.h"
#include "pipeline/work_item.h"

namespace corvel {

class MailboxProgress {
public:
    using Mark = std::pair<std::string, MailboxMark>;  // mailbox id, mark

    // Before the driver writes a batch: work items sent until end_batch
    // from the mailbox's own tree belong to it. `mark` is where the mailbox stands after the batch.
    void begin_batch(const std::string& mailbox_id, const MailboxMark& mark);
    // After the batch is written; the mailbox's new mark, if it moved.
    std::optional<Mark> end_batch();
    // A work item was sent; it holds back every batch it descends from.
    void sent(const WorkItem& item);
    // A sent work item reached its end; the mailbox marks that this moved.
    std::vector<Mark> settled(const WorkItem& item);
    // Something `item` produced could not be written (a full disk, a write
    // error): the batches it belongs to, the one being written included,
    // never count as written, so the mark stays before them and a resumed
    // run reads them again.
    void spoil(const WorkItem& item);
    // The mailbox reached its end (or failed): it is no longer tracked.
    void finished(const std::string& mailbox_id);

private:
    struct Batch {
        MailboxMark end;
        std::uint64_t open = 0;
        bool written = false;
        bool spoiled = false;
    };
    struct Mailbox {
        std::deque<Batch> batches;  // not yet folded into the mark
        std::uint64_t first_seq = 0;
    };
    struct Owner {
        std::string mailbox_id;
        std::uint64_t seq;
    };

    // Folds the mailbox's leading written batches into a mark.
    std::optional<Mark> advance(const std::string& mailbox_id);

    std::unordered_map<std::string, Mailbox> mailboxes_;
    // Work items in flight that hold batches back, by work item id.
    std::unordered_map<std::string, std::vector<Owner>> owners_;
    std::optional<Owner> current_;
};

}  // namespace corvel
