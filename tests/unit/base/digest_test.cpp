#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvel {
namespace {

struct Vector {
    std::string input;
    const char* sha1;
    const char* sha256;
    const char* md5;
};

// Published test vectors (FIPS 180 examples and RFC 1321's suite), and a
// text longer than one 64-byte block so the block loop runs more than once.
const std::vector<Vector>& vectors() {
    static const std::vector<Vector> table = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "900150983cd24fb0d6963f7d28e17f72"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "8215ef0796a20bcaaae116d3876c664a"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "7707d6ae4e027c70eea2a935c2296f21"},
    };
    return table;
}

TEST(Digest, OneShotDigestsMatchPublishedVectors) {
    for (const Vector& v : vectors()) {
        SCOPED_TRACE(v.input.substr(0, 16));
        EXPECT_EQ(sha1_hex(v.input), v.sha1);
        EXPECT_EQ(sha256_hex(v.input), v.sha256);
        EXPECT_EQ(md5_hex(v.input), v.md5);
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(v.input.data()), v.input.size());
        EXPECT_EQ(sha1_hex(bytes), v.sha1);
        EXPECT_EQ(sha256_hex(bytes), v.sha256);
    }
}

// Fed in uneven pieces that straddle block boundaries, an incremental
// digest comes out as the one-shot digest of the whole.
TEST(Digest, PiecesGiveTheDigestOfTheWhole) {
    for (const Vector& v : vectors()) {
        SCOPED_TRACE(v.input.substr(0, 16));
        Sha1 sha1;
        Sha256 sha256;
        std::size_t at = 0;
        for (std::size_t piece = 1; at < v.input.size(); piece = piece * 3 + 1) {
            const std::string_view part = std::string_view(v.input).substr(at, piece);
            sha1.update(part);
            sha256.update(
                std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
            at += part.size();
        }
        EXPECT_EQ(sha1.hex_digest(), v.sha1);
        EXPECT_EQ(sha256.hex_digest(), v.sha256);
    }
}

}  // namespace
}  // namespace corvel
