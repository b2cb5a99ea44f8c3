/*
 * Counts each work item and index document against its top-level file from before it is sent until
 * it settles. When a file's count reaches zero, its bytes go to the progress display, and the file
 * is journalled unless something under it was spoiled or left unfinished. Mailbox batch marks pass
 * from MailboxProgress to the journal as items settle or batches end. Per-mailbox byte credit
 * stands in for a mailbox's progress until its file closes. All state sits in maps keyed by root
 * or item id, so each item must be held before it is settled.
 */
#include "main/root_tracker.h"

#include <utility>

#include "base/paths.h"
#include "main/file_states.h"
#include "main/supervisor.h"

namespace corvel {

void RootTracker::hold(const WorkItem& item) {
    // Only timed runs keep a send time; seconds_since_sent returns 0 for items that have none.
    if (timed_) sent_at_[item.id] = std::chrono::steady_clock::now();
    mailbox_progress_.sent(item);
    // Counted before the send, so a result that comes back at once cannot close the root before
    // its count has risen.
    ++open_roots_[item.root_id];
    // A crash is reported by the path the user knows, never a scratch copy's.
    outputs_.held().hold(progress_key(item), shown_path(item));
}

void RootTracker::settle(const WorkItem& item, bool finished) {
    for (const MailboxProgress::Mark& mark : mailbox_progress_.settled(item)) {
        outputs_.journal_mailbox(mark);
    }
    outputs_.held().release(progress_key(item));
    close_root(item.root_id, finished);
}

void RootTracker::hold_document(const WorkItem& document) {
    mailbox_progress_.sent(document);
    ++open_roots_[document.root_id];
}

void RootTracker::settle_document(const WorkItem& document, bool indexed) {
    // A document the index refused journals no mailbox marks, and close_root leaves its root
    // unfinished.
    if (indexed) {
        for (const MailboxProgress::Mark& mark : mailbox_progress_.settled(document)) {
            outputs_.journal_mailbox(mark);
        }
    }
    close_root(document.root_id, indexed);
}

void RootTracker::close_root(const std::string& root_id, bool finished) {
    if (!finished) unfinished_roots_.insert(root_id);
    auto it = open_roots_.find(root_id);
    // Three items under one root count 3, 2, 1, 0, and only the settle that reaches zero goes on.
    // A root that was never held returns here, but an unfinished flag set above stays in place.
    if (it == open_roots_.end() || --it->second > 0) return;
    open_roots_.erase(it);
    if (auto size = root_bytes_.find(root_id); size != root_bytes_.end()) {
        if (auto credit = mailbox_credit_.find(root_id); credit != mailbox_credit_.end()) {
            // The partial credit shown while the mailbox was walked is taken back before the full
            // size is added, so its bytes are counted only once.
            partial_bytes_ -= credit->second;
            mailbox_credit_.erase(credit);
            progress_.set_partial(partial_bytes_);
        }
        progress_.file_done(size->second);
        root_bytes_.erase(size);
    }
    // The unfinished flag is used up here, so a root is journalled only when no part of its tree
    // failed.
    if (unfinished_roots_.erase(root_id) != 0) return;
    outputs_.journal_finished(root_id);
}

void RootTracker::spoil(const WorkItem& item) {
    mailbox_progress_.spoil(item);
    unfinished_roots_.insert(item.root_id);
}

void RootTracker::begin_batch(const std::string& mailbox_id, const MailboxMark& mark) {
    mailbox_progress_.begin_batch(mailbox_id, mark);
}

void RootTracker::end_batch() {
    if (auto mark = mailbox_progress_.end_batch()) outputs_.journal_mailbox(*mark);
}

void RootTracker::mailbox_walked(const std::string& mailbox_id, std::uint64_t walked,
                                 std::uint64_t messages) {
    auto size = root_bytes_.find(mailbox_id);
    if (size == root_bytes_.end() || messages == 0) return;
    // For example, 1000 bytes with 25 of 100 messages walked gives a share of 250; with 100
    // credited before, partial_bytes_ grows by 150.
    const auto share =
        static_cast<std::uint64_t>(static_cast<double>(size->second) * static_cast<double>(walked) /
                                   static_cast<double>(messages));
    partial_bytes_ += share - std::exchange(mailbox_credit_[mailbox_id], share);
    progress_.set_partial(partial_bytes_);
}

void RootTracker::mailbox_ended(const WorkItem& item) {
    mailbox_progress_.finished(item.id);
    // Once the mailbox is no longer held, its mark is not needed.
    forget_reading_mark(progress_key(item));
}

double RootTracker::seconds_since_sent(const std::string& id) {
    const auto sent = sent_at_.find(id);
    if (sent == sent_at_.end()) return 0;
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent->second).count();
    // Erased when read, so a second call for the same id returns 0.
    sent_at_.erase(sent);
    return secs;
}

}  // namespace corvel
