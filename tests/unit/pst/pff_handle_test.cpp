#include "pst/pff_handle.h"

#include <gtest/gtest.h>

#include <cstring>

namespace corvel::pff {
namespace {

// A fake value source: reports `reported` as the size (with `size_rc`) and
// hands out `content` when read (with `read_rc`).
struct FakeValue {
    int size_rc = 1;
    std::size_t reported = 0;
    int read_rc = 1;
    std::string content;
    int reads = 0;

    std::optional<std::string> read(std::size_t limit) {
        return read_sized_string(
            limit,
            [&](std::size_t* size, libpff_error_t**) {
                *size = reported;
                return size_rc;
            },
            [&](std::uint8_t* buf, std::size_t size, libpff_error_t**) {
                ++reads;
                std::memcpy(buf, content.data(), std::min(size, content.size()));
                return read_rc;
            });
    }
};

TEST(PffHandle, SizedStringsAreAbsentRatherThanCut) {
    using namespace std::string_literals;
    struct Case {
        FakeValue value;
        std::size_t limit;
        std::optional<std::string> result;
        int reads;
    } cases[] = {
        {{1, 6, 1, "hello\0"s}, 10, "hello", 1},
        {{1, 10, 1, "hello\0"s}, 10, "hello", 1},          // exactly at the limit
        {{1, 11, 1, "hello world"}, 10, std::nullopt, 0},  // over it: not read at all
        {{1, 0, 1, ""}, 10, std::nullopt, 0},              // zero size
        {{0, 6, 1, "hello\0"s}, 10, std::nullopt, 0},      // "not available"
        {{-1, 6, 1, "hello\0"s}, 10, std::nullopt, 0},     // error
        {{1, 6, -1, "hello\0"s}, 10, std::nullopt, 1},     // read fails
        {{1, 1, 1, "\0"s}, 10, "", 1},                     // present and empty
        {{1, 5, 1,
          "a\xFF"
          "b\0"s},
         10,
         "a\uFFFD"
         "b",
         1},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.value.content);
        EXPECT_EQ(c.value.read(c.limit), c.result);
        EXPECT_EQ(c.value.reads, c.reads);
    }
}

// A value as libpff hands it out: its size is the text plus a terminating
// NUL (or `reported` when set, as libpff reports 0 for an empty value), and
// a read writes text and NUL only into a buffer they fit in, failing
// otherwise.
struct LibpffValue {
    std::string text;
    std::optional<std::size_t> reported;
    int size_calls = 0;
    int reads = 0;

    std::optional<std::string> read(std::size_t limit) {
        return read_short_string(
            limit,
            [&](std::size_t* size, libpff_error_t**) {
                ++size_calls;
                *size = reported.value_or(text.size() + 1);
                return 1;
            },
            [&](std::uint8_t* buf, std::size_t size, libpff_error_t**) {
                ++reads;
                if (size < text.size() + 1) return -1;
                std::memcpy(buf, text.c_str(), text.size() + 1);
                return 1;
            });
    }
};

TEST(PffHandle, ShortStringsAreReadOnceAndLongOnesWhole) {
    const std::string fits(kShortStringBuffer - 1, 'a');
    const std::string too_long(kShortStringBuffer, 'b');
    struct Case {
        LibpffValue value;
        std::size_t limit;
        std::optional<std::string> result;
        int size_calls;
        int reads;
    } cases[] = {
        {{"hello", std::nullopt}, kPstPropertyLimit, "hello", 0, 1},
        {{fits, std::nullopt}, kPstPropertyLimit, fits, 0, 1},
        // One failed try, then the size and the whole value.
        {{too_long, std::nullopt}, kPstPropertyLimit, too_long, 1, 2},
        // Empty values are told apart the exact way: size 0 is absent.
        {{"", 0}, kPstPropertyLimit, std::nullopt, 1, 1},
        {{"", 1}, kPstPropertyLimit, "", 1, 2},
        // A limit below the buffer keeps the exact way, so nothing is cut.
        {{"hello world", std::nullopt}, 10, std::nullopt, 1, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.value.text.substr(0, 20));
        EXPECT_EQ(c.value.read(c.limit), c.result);
        EXPECT_EQ(c.value.size_calls, c.size_calls);
        EXPECT_EQ(c.value.reads, c.reads);
    }
}

}  // namespace
}  // namespace corvel::pff
