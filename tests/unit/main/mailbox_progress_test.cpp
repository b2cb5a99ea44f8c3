// A mailbox's mark moves only over batches whose items and every work item
// sent for them (down to attachments of attachments, and mailboxes inside
// them) have ended, in the mailbox's order.
#include "main/mailbox_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvel {
namespace {

// A work item sent for `parent_lineage`'s item: the lineage ends with the
// item's own id, as the real work items' do.
WorkItem child(const std::vector<std::string>& parent_lineage, const std::string& id) {
    WorkItem item;
    item.id = id;
    item.lineage_path = parent_lineage;
    item.lineage_path.push_back("item-of-" + parent_lineage.back());
    item.lineage_path.push_back(id);
    return item;
}

WorkItem top(const std::string& id) {
    WorkItem item;
    item.id = id;
    item.lineage_path = {id};
    return item;
}

std::vector<std::uint64_t> items_of(const std::vector<MailboxProgress::Mark>& marks,
                                    const std::string& mailbox) {
    std::vector<std::uint64_t> items;
    for (const auto& [id, mark] : marks) {
        if (id == mailbox) items.push_back(mark.items);
    }
    return items;
}

TEST(MailboxProgress, BatchWithoutChildrenMarksAtOnce) {
    MailboxProgress progress;
    progress.sent(top("box"));
    progress.begin_batch("box", {100, 103});
    auto mark = progress.end_batch();
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->first, "box");
    EXPECT_EQ(mark->second.items, 100u);
    EXPECT_EQ(mark->second.walked, 103u);
}

// The second batch is done first, but the mark waits for the first one's
// attachment, including the attachment's own child, then takes both.
TEST(MailboxProgress, MarkWaitsForEveryDescendantInOrder) {
    MailboxProgress progress;
    const WorkItem box = top("box");
    progress.sent(box);
    progress.begin_batch("box", {100, 100});
    const WorkItem attachment = child(box.lineage_path, "att");
    progress.sent(attachment);
    EXPECT_FALSE(progress.end_batch());
    progress.begin_batch("box", {200, 200});
    EXPECT_FALSE(progress.end_batch());

    // The attachment is an archive whose entry is still read when the
    // archive itself has ended.
    const WorkItem entry = child(attachment.lineage_path, "entry");
    progress.sent(entry);
    EXPECT_TRUE(progress.settled(attachment).empty());
    EXPECT_EQ(items_of(progress.settled(entry), "box"), (std::vector<std::uint64_t>{200}));
}

// A batch whose items, or anything sent for them, could not be written
// holds the mark back for good: later batches do not carry it past.
TEST(MailboxProgress, SpoiledBatchNeverCounts) {
    struct Case {
        const char* what;
        bool spoil_own_write;
    } cases[] = {{"an item of the batch", true}, {"an attachment's item", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MailboxProgress progress;
        const WorkItem box = top("box");
        progress.sent(box);
        progress.begin_batch("box", {100, 100});
        const WorkItem attachment = child(box.lineage_path, "att");
        progress.sent(attachment);
        if (c.spoil_own_write) progress.spoil(box);
        EXPECT_FALSE(progress.end_batch());
        if (!c.spoil_own_write) progress.spoil(attachment);
        EXPECT_TRUE(progress.settled(attachment).empty());
        progress.begin_batch("box", {200, 200});
        EXPECT_FALSE(progress.end_batch());
    }
}

// A mailbox attached to an item of another: the outer batch waits for the
// inner mailbox and for what the inner mailbox's items sent.
TEST(MailboxProgress, NestedMailboxHoldsBackTheOuterOne) {
    MailboxProgress progress;
    const WorkItem outer = top("outer");
    progress.sent(outer);
    progress.begin_batch("outer", {1, 1});
    const WorkItem inner = child(outer.lineage_path, "inner");
    progress.sent(inner);
    EXPECT_FALSE(progress.end_batch());

    progress.begin_batch("inner", {50, 50});
    const WorkItem inner_attachment = child(inner.lineage_path, "inner-att");
    progress.sent(inner_attachment);
    EXPECT_FALSE(progress.end_batch());
    progress.finished("inner");
    EXPECT_TRUE(progress.settled(inner).empty());
    EXPECT_EQ(items_of(progress.settled(inner_attachment), "outer"),
              (std::vector<std::uint64_t>{1}));
}

// Files sent to the workers while a batch is written, and their children,
// are not the batch's: the mark moves without waiting for them.
TEST(MailboxProgress, FilesFedDuringABatchAreNotItsOwn) {
    MailboxProgress progress;
    const WorkItem box = top("box");
    progress.sent(box);
    progress.begin_batch("box", {10, 10});
    const WorkItem other = top("other");
    progress.sent(other);
    progress.sent(child(other.lineage_path, "other-att"));
    const auto mark = progress.end_batch();
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->second.items, 10u);
    EXPECT_TRUE(progress.settled(other).empty());
}

// Items that never came from a tracked batch change nothing.
TEST(MailboxProgress, UnrelatedItemsAreIgnored) {
    MailboxProgress progress;
    const WorkItem doc = top("doc");
    progress.sent(doc);
    EXPECT_TRUE(progress.settled(doc).empty());
    EXPECT_FALSE(progress.end_batch());
}

}  // namespace
}  // namespace corvel
