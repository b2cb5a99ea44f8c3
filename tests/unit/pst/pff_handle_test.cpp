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

}  // namespace
}  // namespace corvel::pff
