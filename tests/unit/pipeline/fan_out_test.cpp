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

// Children left out by a limit are named with their source path and the
// limit, so the run can report each of them.
TEST(FanOut, ChildrenLeftOutByALimitAreNamed) {
    const fs::path temp = fs::path(CORVEL_TEST_TMP) / ("fan-out-" + std::to_string(::getpid()));
    fs::create_directories(temp);
    set_temp_root(temp);

    WorkItem msg = make_top_level_item("/in/mail/note.msg", "mail/note.msg", "/out", "msg");
    const ItemLineage item = item_lineage(msg, "email", "", 1);
    FanOutLimits limits;
    limits.max_attachment_bytes = 100;
    limits.max_recursion_depth = 10;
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
              "skipped: attachment of 101 bytes is over --max-attachment-bytes (100)");
    EXPECT_EQ(out.skipped[0].item.id, lineage_key(item.item_id, "email_attachment", "big.pdf", 1));
    EXPECT_EQ(counters.skipped_attachment_size, 1u);

    // One level too deep: an attachment of the message sits two below it.
    limits.max_recursion_depth = 1;
    FanOut deep = fan_out_attachments(msg, item.item_id, item.lineage_path, 1,
                                      {attachment("other.txt", 10)}, limits, seen, counters);
    EXPECT_TRUE(deep.children.empty());
    ASSERT_EQ(deep.skipped.size(), 1u);
    EXPECT_EQ(deep.skipped[0].item.source, "mail/note.msg!/item_0001/attachments/other.txt");
    EXPECT_EQ(deep.skipped[0].reason,
              "skipped: nested 2 levels deep, over --max-recursion-depth (1)");
    EXPECT_EQ(counters.skipped_depth, 1u);
    fs::remove_all(temp);
}

}  // namespace
}  // namespace corvel
