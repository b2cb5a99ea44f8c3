/*
 * Checks the decoders and Unicode helpers against fixed inputs: lossy UTF-8, Windows-1252 and
 * UTF-16 decoding each yield UTF-8, with U+FFFD for malformed input, and the trim, lower-case,
 * truncate and count helpers work on code points, not bytes.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include "base/unicode.h"

namespace corvel {
namespace {

// Turns integer values into raw bytes, so inputs above 0x7F are written as numbers.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

TEST(Encoding, Utf8LossyReplacesMaximalSubparts) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {bytes({0xC3, 0xA9}), "\u00e9"},
        {bytes({0xFF}), "\uFFFD"},
        {bytes({0xE2, 0x82}), "\uFFFD"},                    // truncated 3-byte sequence
        {bytes({0xE2, 0x82, 0x41}), "\uFFFDA"},             // the A starts a new sequence
        {bytes({0xED, 0xA0, 0x80}), "\uFFFD\uFFFD\uFFFD"},  // surrogate: each byte replaced
        {bytes({0xEF, 0xBF, 0xBD}), "\uFFFD"},              // a real U+FFFD stays one
        {bytes({0xF0, 0x9F, 0x98, 0x80}), "\U0001F600"},
        // ASCII runs on either side of sequences, valid and not
        {"ab" + bytes({0xC3, 0xA9}) + "cd" + bytes({0xFF}) + "e", "ab\u00e9cd\uFFFDe"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(as_bytes(c.in)), c.out);
        // Valid exactly when lossy decoding leaves the input unchanged; the EF BF BD case is valid
        // UTF-8 for U+FFFD.
        EXPECT_EQ(is_valid_utf8(as_bytes(c.in)), c.in == c.out);
    }
}

TEST(Encoding, Windows1252UsesWhatwgTable) {
    // 0x81 has no character in the table and maps to U+0081.
    EXPECT_EQ(decode_windows1252(as_bytes(bytes({0x80, 0x93, 0x94, 0xE9, 0x81}))),
              "\u20ac\u201c\u201d\u00e9\u0081");
}

TEST(Encoding, Utf16HandlesSurrogatesAndOddLength) {
    EXPECT_EQ(decode_utf16le(as_bytes(bytes({'H', 0, 'i', 0}))), "Hi");
    EXPECT_EQ(decode_utf16le(as_bytes(bytes({0x3D, 0xD8, 0x00, 0xDE}))), "\U0001F600");
    // A high surrogate without a low one gives one U+FFFD, and the 'A' after it is still decoded.
    EXPECT_EQ(decode_utf16le(as_bytes(bytes({0x3D, 0xD8, 'A', 0}))), "\uFFFDA");
    // A lone trailing byte becomes U+FFFD.
    EXPECT_EQ(decode_utf16le(as_bytes(bytes({'A', 0, 'B'}))), "A\uFFFD");
    EXPECT_EQ(decode_utf16be(as_bytes(bytes({0, 'H', 0, 'i'}))), "Hi");
}

TEST(Unicode, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_unicode("\u00a0\u3000 a b\n\u2028"), "a b");
    EXPECT_EQ(trim_unicode("\u200bx\u200b"),
              "\u200bx\u200b");  // zero-width space is not White_Space
    EXPECT_EQ(trim_unicode(" \t "), "");
}

TEST(Unicode, LowerCasingIsFull) {
    EXPECT_EQ(to_lower_unicode("Sub/Report.PDF"), "sub/report.pdf");
    EXPECT_EQ(to_lower_unicode("\u00c9T\u00c9"), "\u00e9t\u00e9");
    // Full lower-casing turns U+0130 into two code points.
    EXPECT_EQ(to_lower_unicode("\u0130"), "i\u0307");
}

TEST(Unicode, TruncatesByCharacters) {
    EXPECT_EQ(truncate_chars("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
    EXPECT_EQ(truncate_chars("ab", 5), "ab");
    // 1, 2 and 4 bytes make three characters.
    EXPECT_EQ(count_chars("a\u00e9\U0001F600"), 3u);
}

}  // namespace
}  // namespace corvel
