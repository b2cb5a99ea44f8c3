/*
 * Checks chunk_content, which splits an item's text into chunks according to its item type.
 * "document" text is grouped by blank-line paragraphs up to a size limit. "email", "meeting" and
 * "appointment" text is cut before reply markers instead. A table of named cases runs through one
 * loop, and a second test builds twelve equal paragraphs to check the grouping and that rejoining
 * the chunks gives back the input.
 */
#include "output/chunking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvel {
namespace {

using Chunks = std::vector<std::string>;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

struct Case {
    const char* name;
    std::string content;
    std::string item_type;
    Chunks expected;
};

TEST(Chunking, ParagraphAndReplyModes) {
    const std::string p1000 = repeat('a', 1000), p300 = repeat('b', 300);
    const std::string p600 = repeat('c', 600), p598 = repeat('d', 598);
    const std::string p5000 = repeat('e', 5000), p10 = repeat('f', 10);
    const std::string long_crlf = repeat('g', 700) + "\r\n\r\n" + repeat('h', 700);
    const std::string reply_10k = repeat('i', 10000);
    // 600 + 2 + 598 = 1200 bytes stays one chunk while 1000 + 2 + 300 = 1302 splits, so the limit
    // is inclusive. The 700 + 4 + 700 byte CRLF text stays whole, so "\r\n\r\n" does not separate
    // paragraphs. "Email" is not a reply type, so its "From:" line does not cut.
    const Case cases[] = {
        {"blank paragraph", " \n\t\r\n  ", "document", {}},
        {"blank reply", " \n\n ", "email", {}},
        {"unicode blank", "\u3000\u00A0\u2028", "document", {}},
        {"unicode trim", "\u00A0 text\u3000", "document", {"text"}},
        {"1000+300 split", p1000 + "\n\n" + p300, "document", {p1000, p300}},
        {"600+598 exactly 1200", p600 + "\n\n" + p598, "document", {p600 + "\n\n" + p598}},
        {"long paragraph alone", p5000 + "\n\n" + p10, "document", {p5000, p10}},
        {"leading blank pieces", "\n\n\n\nx", "document", {"x"}},
        {"three line feeds", "a\n\n\nb", "document", {"a\n\n\nb"}},
        {"four line feeds", "a\n\n\n\nb", "document", {"a\n\n\n\nb"}},
        {"crlf paragraphs one piece", long_crlf, "document", {long_crlf}},
        {"wrote marker",
         "Thanks!\n\nOn Mon, Jan 1, Ann wrote:\n> quoted",
         "email",
         {"Thanks!", "On Mon, Jan 1, Ann wrote:\n> quoted"}},
        {"from marker first line", "From: ann\nhello\n", "meeting", {"From: ann\nhello"}},
        {"original message marker",
         "new\r\n-----Original Message-----\r\nold\r\n",
         "appointment",
         {"new", "-----Original Message-----\nold"}},
        {"not markers",
         "hi\n  From: a\nfrom: b\nwrote:\nShe wrote: no\nend",
         "email",
         {"hi\n  From: a\nfrom: b\nwrote:", "She wrote: no\nend"}},
        {"crlf lines joined by lf", "a\r\nb\r\n", "email", {"a\nb"}},
        {"final cr kept inside", "a\rb", "email", {"a\rb"}},
        {"reply mode has no size limit", reply_10k, "email", {reply_10k}},
        {"item type is case-sensitive", "hi\nFrom: x", "Email", {"hi\nFrom: x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chunk_content(c.content, c.item_type), c.expected) << c.name;
    }
}

TEST(Chunking, ParagraphsGroupUpToTheLimitAndKeepEverything) {
    // Twelve paragraphs of 199 bytes: before the sixth the buffer holds
    // 5 * (199 + 2) = 1005 bytes, and 1005 + 199 > 1200, so chunks take five
    // paragraphs each (5, 5, 2). Every paragraph lands in exactly one chunk,
    // in order.
    std::string content;
    std::string joined;
    for (int i = 0; i < 12; ++i) {
        std::string p(199, static_cast<char>('a' + i));
        content += (i ? "\n\n" : "") + p;
    }
    const Chunks chunks = chunk_content(content, "document");
    ASSERT_EQ(chunks.size(), 3u);
    for (const auto& chunk : chunks) {
        EXPECT_LE(chunk.size(), 1200u);
        // Joining with the same "\n\n" separator must rebuild the input exactly, so chunks split
        // only between paragraphs and keep the separators inside them.
        joined += (joined.empty() ? "" : "\n\n") + chunk;
    }
    // Five paragraphs and the four separators between them: 995 + 8 = 1003 bytes.
    EXPECT_EQ(chunks[0].size(), 5 * 199 + 4 * 2u);
    EXPECT_EQ(joined, content);
}

}  // namespace
}  // namespace corvel
