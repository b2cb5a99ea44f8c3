#include "pipeline/fan_out.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace corvel {
namespace {

namespace fs = std::filesystem;

RawAttachment attachment(std::string name, std::size_t size) {
    return RawAttachment{std::move(name), std::vector<std::uint8_t>(size, 'x'), ""};
}

// A message's attachments fanned out, with a scratch root of the test's own.
class FanOutAttachments : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp_);
        set_temp_root(temp_);
        limits.max_attachment_bytes = 100;
        limits.max_recursion_depth = 10;
    }
    void TearDown() override { fs::remove_all(temp_); }

    const fs::path temp_ = fs::path(CORVEL_TEST_TMP) / ("fan-out-" + std::to_string(::getpid()));
    const WorkItem msg = make_top_level_item("/in/mail/note.msg", "mail/note.msg", "/out", "msg");
    const ItemLineage item = item_lineage(msg, "email", "", 1);
    FanOutLimits limits;
};

// Children left out by a limit are named with their source path and the
// limit, so the run can report each of them.
TEST_F(FanOutAttachments, ChildrenLeftOutByALimitAreNamed) {
    SeenContent seen;
    FanOutCounters counters;
    FanOut out = fan_out_attachments(msg, item.item_id, item.lineage_path, 1,
                                     {attachment("big.pdf", 101), attachment("small.txt", 100)},
                                     limits, seen, counters);
    ASSERT_EQ(out.children.size(), 1u);
    EXPECT_EQ(out.children[0].source, "mail/note.msg!/item_0001/attachments/small.txt");
    ASSERT_EQ(out.skipped.size(), 1u);
    EXPECT_EQ(out.skipped[0].item.source, "mail/note.msg!/item_0001/attachments/big.pdf");
    EXPECT_EQ(out.skipped[0].reason,
              "limit: attachment of 101 bytes is over --max-attachment-bytes (100)");
    EXPECT_EQ(out.skipped[0].item.id, lineage_key(item.item_id, "email_attachment", "big.pdf", 1));
    EXPECT_EQ(counters.skipped_attachment_size, 1u);

    // One container too deep: the message is the attachment's container.
    limits.max_recursion_depth = 0;
    FanOut deep = fan_out_attachments(msg, item.item_id, item.lineage_path, 1,
                                      {attachment("other.txt", 10)}, limits, seen, counters);
    EXPECT_TRUE(deep.children.empty());
    ASSERT_EQ(deep.skipped.size(), 1u);
    EXPECT_EQ(deep.skipped[0].item.source, "mail/note.msg!/item_0001/attachments/other.txt");
    EXPECT_EQ(deep.skipped[0].reason,
              "limit: nested deeper than 0 containers (--max-recursion-depth)");
    EXPECT_EQ(counters.skipped_depth, 1u);
}

// Attachments the item's folder already holds are read there; only the
// others are copied into a scratch folder, which is made only for them.
TEST_F(FanOutAttachments, AttachmentsSavedWithTheItemAreReadWhereTheyAre) {
    const std::vector<RawAttachment> attachments = {attachment("a.txt", 3), attachment("b.txt", 4)};
    const fs::path item_dir = msg.output_dir / "item_0001";
    const fs::path saved_a = item_dir / "attachments" / "a.txt";
    struct Case {
        const char* what;
        std::vector<fs::path> saved;
        bool scratch;  // a scratch folder is made
    };
    const Case cases[] = {
        {"all saved", {saved_a, item_dir / "attachments" / "b.txt"}, false},
        {"first saved", {saved_a, ""}, true},
        {"no local output", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeenContent seen;
        FanOutCounters counters;
        FanOut out = fan_out_attachments(msg, item.item_id, item.lineage_path, item_dir,
                                         attachments, limits, seen, counters, c.saved);
        ASSERT_EQ(out.children.size(), 2u);
        EXPECT_EQ(out.dir.has_value(), c.scratch);
        for (std::size_t i = 0; i < 2; ++i) {
            const WorkItem& child = out.children[i];
            const bool was_saved = i < c.saved.size() && !c.saved[i].empty();
            if (was_saved) {
                EXPECT_EQ(child.path, c.saved[i]);
            } else {
                ASSERT_TRUE(out.dir);
                EXPECT_EQ(child.path.parent_path(), out.dir->path());
                EXPECT_EQ(fs::file_size(child.path), attachments[i].data.size());
            }
            // Where a child is read from changes nothing else about it.
            EXPECT_EQ(child.source, "mail/note.msg!/item_0001/attachments/" + attachments[i].name);
            EXPECT_EQ(child.id,
                      lineage_key(item.item_id, "email_attachment", attachments[i].name, i + 1));
        }
    }
}

}  // namespace
}  // namespace corvel
