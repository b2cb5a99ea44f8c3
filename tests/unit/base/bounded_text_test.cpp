/*
 * Checks BoundedText, a text buffer with a byte cap: append and push_back report false once input
 * would pass the cap, cut() then stays true, the kept text never ends inside a UTF-8 character,
 * and truncate() rolls back text without clearing cut(). The free function cut_utf8 and the note
 * built by item_text_cut_note are checked alongside.
 */
#include "base/bounded_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvel {
namespace {

// Filling to exactly the cap is not a cut; only the next refused byte sets cut(), and after that
// even "more" is refused while the ten bytes stay as they were.
TEST(BoundedText, KeepsEverythingUpToTheCapThenRefuses) {
    BoundedText text(10);
    EXPECT_TRUE(text.append("hello"));
    EXPECT_TRUE(text.append("world"));  // exactly the cap
    EXPECT_FALSE(text.cut());
    EXPECT_EQ(text.room(), 0u);
    EXPECT_TRUE(text.append(""));
    EXPECT_FALSE(text.push_back('!'));
    EXPECT_TRUE(text.cut());
    EXPECT_FALSE(text.append("more"));
    EXPECT_EQ(std::move(text).take(), "helloworld");
}

TEST(BoundedText, CutsOnCharacterBoundaries) {
    struct Case {
        std::string first;
        std::string second;
        std::uint64_t cap;
        std::string kept;
    };
    // "é" is two bytes, "€" three, "𝄞" four.
    const std::vector<Case> cases = {
        {"ab", "\xC3\xA9z", 3, "ab"},
        {"ab", "\xC3\xA9z", 4, "ab\xC3\xA9"},
        {"", "\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
        {"a", "\xF0\x9D\x84\x9E", 4, "a"},
        {"", "\xF0\x9D\x84\x9E!", 4, "\xF0\x9D\x84\x9E"},
        {"", "plain ascii", 5, "plain"},
    };
    // Traced: "ab" in a cap of 3 leaves room 1, the two-byte é does not fit, so "ab" is kept; with
    // cap 4 é fits and z is refused; after "a" a cap of 4 leaves 3 bytes, so the four-byte
    // character is dropped whole.
    for (const Case& c : cases) {
        BoundedText text(c.cap);
        text.append(c.first);
        EXPECT_FALSE(text.append(c.second)) << c.kept;
        EXPECT_TRUE(text.cut());
        EXPECT_EQ(text.view(), c.kept);
    }
}

// "row1" is 4 bytes and three tabs would make 7 against a cap of 6, so the append is cut;
// truncating back to 4 bytes keeps cut() true.
TEST(BoundedText, TruncateRollsBackButKeepsTheCut) {
    BoundedText text(6);
    text.append("row1");
    const std::size_t mark = text.size();
    text.append("\t\t\t");
    EXPECT_TRUE(text.cut());
    text.truncate(mark);
    EXPECT_EQ(text.view(), "row1");
    EXPECT_TRUE(text.cut());
}

TEST(CutUtf8, LeavesShortTextAloneAndCutsLongText) {
    std::string short_text = "abc";
    EXPECT_FALSE(cut_utf8(short_text, 3));
    EXPECT_EQ(short_text, "abc");
    std::string long_text = "ab\xC3\xA9";
    EXPECT_TRUE(cut_utf8(long_text, 3));
    EXPECT_EQ(long_text, "ab");
    // Bytes that are not UTF-8 are cut where asked.
    std::string binary(5, '\x80');
    EXPECT_TRUE(cut_utf8(binary, 2));
    EXPECT_EQ(binary.size(), 2u);
}

TEST(LimitNote, NamesTheOptionAndIsALimit) {
    const Note note = item_text_cut_note(100000);
    EXPECT_EQ(note.text, "limit: text cut at 100000 bytes (--max-item-text-bytes)");
    EXPECT_EQ(note.kind, NoteKind::loss);
    EXPECT_EQ(note.loss, ErrorKind::limit);
}

}  // namespace
}  // namespace corvel
