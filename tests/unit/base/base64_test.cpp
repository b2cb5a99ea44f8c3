#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvel {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, StrictTakesOnlyCanonicalPaddedGroups) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"aGk=", "hi"},
        {"aGk", std::nullopt},       // not a whole group
        {"aG=k", std::nullopt},      // padding inside a group
        {"aGl=", std::nullopt},      // bits set under the padding
        {"====", std::nullopt},      // padding only
        {"aGk=aGk=", std::nullopt},  // padding before the last group
        {"aGk*", std::nullopt},      // outside the alphabet
        {"", ""},
        {"4pyTIMOgIGxhIG1vZGU=", "\u2713 \u00e0 la mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = decode_base64(c.text);
        if (c.decoded) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, bytes(*c.decoded));
        } else {
            EXPECT_FALSE(got.has_value());
        }
    }
}

TEST(Base64, LenientSkipsWhatIsNotInTheAlphabet) {
    EXPECT_EQ(decode_base64_lenient("aGk="), "hi");
    EXPECT_EQ(decode_base64_lenient("aG k\r\n"), "hi");  // folded encoded word
    EXPECT_EQ(decode_base64_lenient("UXVhcnRlcmx5IA=="), "Quarterly ");
    EXPECT_EQ(decode_base64_lenient("aGk"), "hi");  // missing padding
    EXPECT_EQ(decode_base64_lenient("a"), "");      // a partial byte is dropped
}

}  // namespace
}  // namespace corvel
