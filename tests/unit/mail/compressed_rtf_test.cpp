#include "mail/compressed_rtf.h"

#include <gtest/gtest.h>

#include <string>

#include "cfb_writer.h"
#include "lzfu_writer.h"

namespace corvel {
namespace {

std::string as_string(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// The worked example of the published format description: references into
// the initial dictionary and to text written earlier in the same stream.
TEST(CompressedRtf, PublishedExampleDecompresses) {
    const std::vector<std::uint8_t> stream = {
        0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1,
        0xc5, 0xc7, 0xa7, 0x03, 0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32,
        0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20, 0x68, 0x65, 0x6c, 0x09, 0x00, 0x20, 0x62,
        0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0};
    EXPECT_EQ(rtf_from_compressed_stream(stream),
              "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n");
}

TEST(CompressedRtf, RoundTripsWithOverlappingReferences) {
    std::string raw = "{\\rtf1\\ansi\\deff0 ";
    for (int i = 0; i < 400; ++i) raw += "abcabcabc\\par " + std::to_string(i % 7);
    raw += "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa}";  // self-overlapping copy
    const auto stream = testing::lzfu_compress(raw);
    ASSERT_LT(stream.size(), raw.size() / 2);  // the writer really used references
    EXPECT_EQ(rtf_from_compressed_stream(stream), raw);
}

TEST(CompressedRtf, OutputIsLimitedToTheRawSize) {
    const std::string raw = "{\\rtf1 some body text that is long enough}";
    auto stream = testing::lzfu_compress(raw);
    // Claim fewer bytes than the data holds: output stops there.
    stream[4] = 10;
    EXPECT_EQ(rtf_from_compressed_stream(stream), raw.substr(0, 10));
    // Claim far more: output ends at the end marker, nothing is invented.
    stream[4] = 0xFF;
    stream[5] = stream[6] = stream[7] = 0xFF;
    EXPECT_EQ(rtf_from_compressed_stream(stream), raw);
}

TEST(CompressedRtf, HostileReferencesStayInBounds) {
    // Every reference points at dictionary slots that were never written and
    // the raw size is a lie; the decoder must neither crash nor overrun.
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 64; ++i) {
        data.push_back(0xFF);
        for (int k = 0; k < 8; ++k) {
            // Offset 0xFF0 + k (never written), length 17.
            data.push_back(0xFF);
            data.push_back(static_cast<std::uint8_t>((k << 4) | 0x0F));
        }
    }
    auto out = lzfu_decompress(data, 0xFFFFFFFF);
    EXPECT_GE(out.size(), 100u);
    EXPECT_LE(out.size(), 64u * 8u * 17u);
    EXPECT_EQ(lzfu_decompress(data, 100).size(), 100u);
    // Truncated in the middle of a reference and of a control run.
    EXPECT_TRUE(lzfu_decompress(std::vector<std::uint8_t>{0x01, 0x00}, 1000).empty());
    EXPECT_EQ(as_string(lzfu_decompress(std::vector<std::uint8_t>{0x00, 'a', 'b'}, 1000)), "ab");
}

TEST(CompressedRtf, HeaderAndTypeRules) {
    // Too short, unknown type.
    EXPECT_EQ(rtf_from_compressed_stream(std::vector<std::uint8_t>(15, 0)), std::nullopt);
    auto stream = testing::lzfu_compress("{\\rtf1 x}");
    stream[8] = 'X';
    EXPECT_EQ(rtf_from_compressed_stream(stream), std::nullopt);
    // Uncompressed: UTF-8 as is, otherwise UTF-16LE, empty skipped.
    EXPECT_EQ(rtf_from_compressed_stream(testing::mela_stream(testing::bytes_of("{\\rtf1 m}"))),
              "{\\rtf1 m}");
    EXPECT_EQ(rtf_from_compressed_stream(testing::mela_stream(testing::utf16le("{\\rtf1 \u00e9}"))),
              "{\\rtf1 \xC3\xA9}");
    EXPECT_EQ(rtf_from_compressed_stream(testing::mela_stream({})), std::nullopt);
    // Decompressed bytes that are not UTF-8 are kept for the RTF reader.
    EXPECT_EQ(rtf_from_compressed_stream(testing::lzfu_compress("{\\rtf1 caf\xE9}")),
              "{\\rtf1 caf\xE9}");
}

}  // namespace
}  // namespace corvel
