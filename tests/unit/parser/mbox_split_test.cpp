// The mbox splitter: message boundaries, the quoting rules and the limits,
// independent of how the file is fed.
#include "parser/mbox_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvel {
namespace {

// The default limit of 1 MiB is far above every case, so no message is cut unless a test passes a
// smaller limit.
std::vector<MboxMessage> split(std::string_view data, std::size_t limit = 1 << 20) {
    std::vector<MboxMessage> out;
    split_mbox(data, limit, [&](MboxMessage&& m) { out.push_back(std::move(m)); });
    return out;
}

std::vector<std::string> bodies(const std::vector<MboxMessage>& messages) {
    std::vector<std::string> out;
    // Only the bytes are kept, so cases compare message content and ignore index and cut.
    for (const auto& m : messages) out.push_back(m.bytes);
    return out;
}

TEST(MboxSplit, BoundariesAndQuoting) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"three messages, separator line dropped",
         "From a Mon\nS: 1\n\nb1\n\nFrom b Tue\nS: 2\n\nb2\n\nFrom c Wed\nS: 3\n\nb3\n",
         {"S: 1\n\nb1\n", "S: 2\n\nb2\n", "S: 3\n\nb3\n"}},
        {"quoted From lines lose one '>'",
         "From a\nS: 1\n\n>From here\n>>From there\n> From kept\n>Fromage\n",
         {"S: 1\n\nFrom here\n>From there\n> From kept\n>Fromage\n"}},
        {"From inside a paragraph is body text",
         "From a\nS: 1\n\nline\nFrom inside\n",
         {"S: 1\n\nline\nFrom inside\n"}},
        {"CRLF lines",
         "From a\r\nS: 1\r\n\r\nb\r\n\r\nFrom b\r\nS: 2\r\n",
         {"S: 1\r\n\r\nb\r\n", "S: 2\r\n"}},
        {"a bare message without From line", "Subject: x\n\nbody\n", {"Subject: x\n\nbody\n"}},
        {"leading blank lines ignored", "\n\nFrom a\nS: 1\n", {"S: 1\n"}},
        {"truncated last message kept",
         "From a\nS: 1\n\nx\n\nFrom b\nSubj",
         {"S: 1\n\nx\n", "Subj"}},
        {"empty file", "", {}},
    };
    // The case name is printed on failure, so the failing input can be identified.
    for (const auto& c : cases) EXPECT_EQ(bodies(split(c.input)), c.messages) << c.name;
}

TEST(MboxSplit, PiecesGiveTheSameMessagesAsTheWhole) {
    const std::string data =
        "From a\nS: 1\n\n>From q\nlong line here\n\nFrom b\r\nS: 2\r\n\r\nbody\r\n";
    std::vector<MboxMessage> pieces;
    MboxSplitter splitter([&](MboxMessage&& m) { pieces.push_back(std::move(m)); }, 1 << 20);
    // Feeding one byte at a time puts a chunk edge at every position: inside "From ", between "\r"
    // and "\n", and inside the quoted ">From".
    for (char c : data) splitter.feed(std::string_view(&c, 1));
    splitter.finish();
    EXPECT_EQ(bodies(pieces), bodies(split(data)));
    ASSERT_EQ(pieces.size(), 2u);
    // Message indexes count from 1, in file order.
    EXPECT_EQ(pieces[0].index, 1u);
    EXPECT_EQ(pieces[1].index, 2u);
}

TEST(MboxSplit, MessageAboveLimitIsCut) {
    // With a limit of 8, the first message "S: 1\n\n0123456789\n\n" keeps only 6 header bytes plus
    // "01". The second message is 5 bytes and passes whole.
    auto messages = split("From a\nS: 1\n\n0123456789\n\nFrom b\nS: 2\n", 8);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].bytes, "S: 1\n\n01");
    EXPECT_TRUE(messages[0].cut);
    EXPECT_EQ(messages[1].bytes, "S: 2\n");
    EXPECT_FALSE(messages[1].cut);
}

TEST(MboxSplit, LineWithoutBreaksIsPassedOnInPieces) {
    // A line longer than the pending-line buffer is passed on in pieces; a
    // piece that happens to begin with "From " continues that line and is
    // no boundary.
    std::vector<MboxMessage> messages;
    // The 16 MiB limit is far above the 1 MiB run, so only the pending-line buffer can break the
    // run up.
    MboxSplitter splitter([&](MboxMessage&& m) { messages.push_back(std::move(m)); }, 16 << 20);
    const std::string head = "From a\nS: 1\n\n";
    const std::string run(1 << 20, 'x');
    // "From zzz" follows the run with no line break, so it continues the run's line and starts no
    // message.
    const std::string tail = "From zzz\nend\n";
    splitter.feed(head);
    splitter.feed(run);
    splitter.feed(tail);
    splitter.finish();
    ASSERT_EQ(messages.size(), 1u);
    // EXPECT_TRUE on == keeps a failure from printing the megabyte-long strings.
    EXPECT_TRUE(messages[0].bytes == "S: 1\n\n" + run + tail);
}

}  // namespace
}  // namespace corvel
