// tallow-md5 against the RFC 1321 test suite and against OpenSSL's MD5 on
// random data fed in pieces of every size.
#include "tallow/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Digest = std::array<std::uint8_t, 16>;

std::string hex(const Digest& d) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : d) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

Digest ours(std::span<const std::uint8_t> data) {
    md5_state s;
    md5_init(&s);
    md5_append(&s, data.data(), static_cast<std::int32_t>(data.size()));
    Digest d{};
    md5_finish(&s, d.data());
    return d;
}

Digest openssl(std::span<const std::uint8_t> data) {
    Digest d{};
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_md5(), nullptr), 1);
    EXPECT_EQ(len, 16u);
    return d;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        std::string_view message;
        std::string_view digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890"
         "1234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(ours(bytes_of(c.message))), c.digest) << '"' << c.message << '"';
    }
}

// Every tail length and every alignment of the caller's buffer (the aligned
// path reads blocks in place, the others copy them first).
TEST(Md5, EveryLengthAndAlignmentMatchesOpenSsl) {
    const auto data = random_bytes(300 + 3, 1);
    for (std::size_t offset = 0; offset < 4; ++offset) {
        for (std::size_t len = 0; len <= 300; ++len) {
            std::span<const std::uint8_t> msg(data.data() + offset, len);
            ASSERT_EQ(hex(ours(msg)), hex(openssl(msg)))
                << "offset " << offset << " length " << len;
        }
    }
}

TEST(Md5, PiecesOfEverySizeMatchOneShot) {
    const auto data = random_bytes(1001, 2);
    const Digest expected = openssl(data);
    ASSERT_EQ(hex(ours(data)), hex(expected));
    for (std::size_t piece = 1; piece <= 200; ++piece) {
        md5_state s;
        md5_init(&s);
        for (std::size_t pos = 0; pos < data.size(); pos += piece) {
            const std::size_t n = std::min(piece, data.size() - pos);
            md5_append(&s, data.data() + pos, static_cast<std::int32_t>(n));
        }
        Digest d{};
        md5_finish(&s, d.data());
        ASSERT_EQ(hex(d), hex(expected)) << "piece size " << piece;
    }
}

// Random piece sizes with zero and negative counts mixed in; those append
// nothing and the data pointer does not advance past them.
TEST(Md5, RandomPieceSequencesWithZeroAndNegativeCounts) {
    for (std::uint32_t seed = 0; seed < 300; ++seed) {
        std::mt19937 rng(seed);
        const auto data =
            random_bytes(std::uniform_int_distribution<std::size_t>(0, 700)(rng), seed);
        std::uniform_int_distribution<int> piece(-70, 150);
        md5_state s;
        md5_init(&s);
        std::size_t pos = 0;
        while (pos < data.size()) {
            int n = piece(rng);
            if (n > 0) n = std::min<int>(n, static_cast<int>(data.size() - pos));
            md5_append(&s, data.data() + pos, n);
            if (n > 0) pos += static_cast<std::size_t>(n);
        }
        Digest d{};
        md5_finish(&s, d.data());
        ASSERT_EQ(hex(d), hex(openssl(data))) << "seed " << seed;
    }
}

TEST(Md5, NonPositiveCountsLeaveStateUntouched) {
    const auto data = random_bytes(40, 3);
    for (std::int32_t n : {0, -1, -64, std::numeric_limits<std::int32_t>::min()}) {
        md5_state s;
        md5_init(&s);
        md5_append(&s, data.data(), 40);
        md5_state before;
        std::memcpy(&before, &s, sizeof s);
        md5_append(&s, data.data(), n);
        md5_append(&s, nullptr, n);  // the data is not even read
        EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0) << "count " << n;
    }
}

// The padding brings the message to 56 bytes modulo 64, then the 8 length
// bytes close the block; the bit count after md5_finish shows how much was
// appended.
TEST(Md5, PaddingLength) {
    struct Case {
        std::size_t length;
        std::size_t padding;
    };
    const Case cases[] = {{0, 56},  {1, 55},  {54, 2},  {55, 1},  {56, 64},
                          {57, 63}, {63, 57}, {64, 56}, {119, 1}, {120, 64}};
    const auto data = random_bytes(120, 4);
    for (const Case& c : cases) {
        std::span<const std::uint8_t> msg(data.data(), c.length);
        md5_state s;
        md5_init(&s);
        md5_append(&s, msg.data(), static_cast<std::int32_t>(msg.size()));
        Digest d{};
        md5_finish(&s, d.data());
        EXPECT_EQ(s.bit_count[0], (c.length + c.padding + 8) * 8) << "length " << c.length;
        EXPECT_EQ(s.bit_count[1], 0u);
        EXPECT_EQ(hex(d), hex(openssl(msg))) << "length " << c.length;
    }
}

TEST(Md5, BitCountCarriesIntoHighWord) {
    md5_state s;
    md5_init(&s);
    std::memset(s.pending, 0, sizeof s.pending);
    // 2^29 - 1 bytes so far: the low word is one byte short of wrapping and 63
    // bytes are pending.
    s.bit_count[0] = 0xFFFFFFF8u;
    const std::uint8_t two[2] = {1, 2};
    md5_append(&s, two, 2);
    EXPECT_EQ(s.bit_count[0], 8u);
    EXPECT_EQ(s.bit_count[1], 1u);
}

// A single append of more than 2^29 bytes carries n >> 29 into the high
// word, and md5_finish encodes both words. The bytes are zero pages of an
// untouched anonymous mapping, so this costs time but no memory.
TEST(Md5, MessageLongerThanTwoToTheThirtyTwoBits) {
    const std::size_t n = (std::size_t{1} << 29) + 100;
    void* map = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    std::span<const std::uint8_t> zeros(static_cast<const std::uint8_t*>(map), n);

    md5_state s;
    md5_init(&s);
    md5_append(&s, zeros.data(), static_cast<std::int32_t>(n));
    EXPECT_EQ(s.bit_count[0], 800u);
    EXPECT_EQ(s.bit_count[1], 1u);
    Digest d{};
    md5_finish(&s, d.data());
    EXPECT_EQ(hex(d), hex(openssl(zeros)));
    munmap(map, n);
}

TEST(Md5, StateIsReusableAndStatesAreIndependent) {
    const auto a = random_bytes(333, 5);
    const auto b = random_bytes(517, 6);
    md5_state sa;
    md5_state sb;
    md5_init(&sa);
    md5_append(&sa, b.data(), 100);  // thrown away by the re-initialisation
    Digest ignored{};
    md5_finish(&sa, ignored.data());
    md5_init(&sa);
    md5_init(&sb);
    // Interleaved feeding: no state is shared between the two.
    for (std::size_t i = 0; i < 6; ++i) {
        md5_append(&sa, a.data() + i * 55,
                   static_cast<std::int32_t>(std::min<std::size_t>(55, 333 - i * 55)));
        md5_append(&sb, b.data() + i * 86,
                   static_cast<std::int32_t>(std::min<std::size_t>(86, 517 - i * 86)));
    }
    md5_append(&sa, a.data() + 330, 3);
    md5_append(&sb, b.data() + 516, 1);
    Digest da{};
    Digest db{};
    md5_finish(&sa, da.data());
    md5_finish(&sb, db.data());
    EXPECT_EQ(hex(da), hex(openssl(a)));
    EXPECT_EQ(hex(db), hex(openssl(b)));
}

}  // namespace
