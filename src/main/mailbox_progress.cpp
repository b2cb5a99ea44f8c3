/*
 * Keeps, for each mailbox, a queue of batches not yet folded into its mark, each with its end
 * mark, a count of open work items and written and spoiled flags. begin_batch makes a batch
 * current until end_batch marks it written. sent and spoil tie a work item to the current batch,
 * if the item comes from that mailbox, and sent also ties it to the batches its nearest tracked
 * ancestor holds back. settled releases them. advance then folds the leading batches that are
 * ready and returns the last one's end as the new mark.
 */
#include "main/mailbox_progress.h"

#include <algorithm>

namespace corvel {

void MailboxProgress::begin_batch(const std::string& mailbox_id, const MailboxMark& mark) {
    Mailbox& mailbox = mailboxes_[mailbox_id];
    mailbox.batches.push_back(Batch{mark, 0, false});
    // A batch's seq counts batches already folded too: with first_seq 3 and one batch queued, the
    // new batch is seq 4 and sits at index 4 - 3 = 1.
    current_ = Owner{mailbox_id, mailbox.first_seq + mailbox.batches.size() - 1};
}

std::optional<MailboxProgress::Mark> MailboxProgress::end_batch() {
    if (!current_) return std::nullopt;
    // current_ is cleared first, so work items sent after this batch is written no longer join it.
    const Owner owner = *std::exchange(current_, std::nullopt);
    auto it = mailboxes_.find(owner.mailbox_id);
    if (it == mailboxes_.end()) return std::nullopt;
    // Written alone does not fold the batch: advance still waits for its open work items and skips
    // it if spoiled.
    it->second.batches[owner.seq - it->second.first_seq].written = true;
    return advance(owner.mailbox_id);
}

void MailboxProgress::sent(const WorkItem& item) {
    std::vector<Owner> owners;
    // Only what comes from the batch being written belongs to it: the
    // driver keeps feeding other files to the workers meanwhile.
    if (current_ && std::find(item.lineage_path.begin(), item.lineage_path.end(),
                              current_->mailbox_id) != item.lineage_path.end()) {
        owners.push_back(*current_);
    }
    // The nearest ancestor in flight already lists every batch above it.
    for (auto id = item.lineage_path.rbegin(); id != item.lineage_path.rend(); ++id) {
        // An item's own id in its lineage is skipped, so it never takes its owners from itself.
        if (*id == item.id) continue;
        auto found = owners_.find(*id);
        if (found == owners_.end()) continue;
        owners.insert(owners.end(), found->second.begin(), found->second.end());
        break;
    }
    if (owners.empty()) return;
    for (const Owner& owner : owners) {
        auto it = mailboxes_.find(owner.mailbox_id);
        // A seq below first_seq names a batch already folded into the mark, so it has nothing left
        // to hold back.
        if (it == mailboxes_.end() || owner.seq < it->second.first_seq) continue;
        ++it->second.batches[owner.seq - it->second.first_seq].open;
    }
    // Stored under the item's id, so its descendants find these owners as their nearest ancestor
    // in flight.
    owners_[item.id] = std::move(owners);
}

std::vector<MailboxProgress::Mark> MailboxProgress::settled(const WorkItem& item) {
    auto found = owners_.find(item.id);
    if (found == owners_.end()) return {};
    // Moved out before the entry is erased, so the loop does not read an erased map entry.
    const std::vector<Owner> owners = std::move(found->second);
    owners_.erase(found);
    std::vector<Mark> moved;
    for (const Owner& owner : owners) {
        auto it = mailboxes_.find(owner.mailbox_id);
        if (it == mailboxes_.end() || owner.seq < it->second.first_seq) continue;
        --it->second.batches[owner.seq - it->second.first_seq].open;
        if (auto mark = advance(owner.mailbox_id)) moved.push_back(std::move(*mark));
    }
    return moved;
}

void MailboxProgress::spoil(const WorkItem& item) {
    std::vector<Owner> owners;
    if (current_ && std::find(item.lineage_path.begin(), item.lineage_path.end(),
                              current_->mailbox_id) != item.lineage_path.end()) {
        owners.push_back(*current_);
    }
    if (auto found = owners_.find(item.id); found != owners_.end()) {
        owners.insert(owners.end(), found->second.begin(), found->second.end());
    }
    for (const Owner& owner : owners) {
        auto it = mailboxes_.find(owner.mailbox_id);
        if (it == mailboxes_.end() || owner.seq < it->second.first_seq) continue;
        // A spoiled batch never leaves the front of the queue, so every later batch of that
        // mailbox stays unfolded for the rest of the run too.
        it->second.batches[owner.seq - it->second.first_seq].spoiled = true;
    }
}

// Owners still naming this mailbox are skipped afterwards by the find checks.
void MailboxProgress::finished(const std::string& mailbox_id) { mailboxes_.erase(mailbox_id); }

std::optional<MailboxProgress::Mark> MailboxProgress::advance(const std::string& mailbox_id) {
    auto it = mailboxes_.find(mailbox_id);
    if (it == mailboxes_.end()) return std::nullopt;
    Mailbox& mailbox = it->second;
    std::optional<MailboxMark> mark;
    // Only the front batch is folded, so the mark never passes an unready batch: with batch 0
    // written, batch 1 holding one open item and batch 2 written, only batch 0 folds.
    while (!mailbox.batches.empty() && mailbox.batches.front().written &&
           mailbox.batches.front().open == 0 && !mailbox.batches.front().spoiled) {
        mark = mailbox.batches.front().end;
        mailbox.batches.pop_front();
        ++mailbox.first_seq;
    }
    if (!mark) return std::nullopt;
    return Mark{mailbox_id, *mark};
}

}  // namespace corvel
