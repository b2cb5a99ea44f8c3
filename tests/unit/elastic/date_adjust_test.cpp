#include "elastic/date_adjust.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

TEST(HeaderDate, NormalizedToRfc3339WithOwnOffset) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: sent as null
    } cases[] = {
        // RFC 3339 first: offsets kept, Z written as +00:00, fractions only when non-zero.
        {"2024-03-05T10:20:30+02:00", "2024-03-05T10:20:30+02:00"},
        {"2024-03-05T10:20:30Z", "2024-03-05T10:20:30+00:00"},
        {"  2024-03-05t10:20:30.5-07:30 ", "2024-03-05T10:20:30.500-07:30"},
        {"2024-03-05T10:20:30.000+00:00", "2024-03-05T10:20:30+00:00"},
        {"2024-03-05T10:20:30.123456789123Z", "2024-03-05T10:20:30.123456789+00:00"},
        {"2024-03-05T10:20:30.000250Z", "2024-03-05T10:20:30.000250+00:00"},
        {"2024-02-29 23:59:59+00:00", "2024-02-29T23:59:59+00:00"},
        // RFC 2822, the same instant in its own offset.
        {"Tue, 5 Mar 2024 10:20:30 +0100", "2024-03-05T10:20:30+01:00"},
        {"5 Mar 2024 10:20 -0000", "2024-03-05T10:20:00+00:00"},
        {"Mon, 01 Jan 2024 23:30:00 -0800 (PST)", "2024-01-01T23:30:00-08:00"},
        {"mon, 1 JAN 2024 09:00:00 +0530", "2024-01-01T09:00:00+05:30"},
        // Obsolete forms: zone names, two- and three-digit years, comments.
        {"Fri, 21 Nov 1997 09:55:06 EST", "1997-11-21T09:55:06-05:00"},
        {"21 Nov 97 09:55:06 GMT", "1997-11-21T09:55:06+00:00"},
        {"21 Nov 03 09:55:06 PDT", "2003-11-21T09:55:06-07:00"},
        {"21 Nov 103 09:55:06 UT", "2003-11-21T09:55:06+00:00"},
        {"Thu,\r\n 13 Feb (a (nested) comment) 1969 23:32 : 54 -0330", "1969-02-13T23:32:54-03:30"},
        {"13 Feb 1969 23:32:54 A", "1969-02-13T23:32:54+00:00"},
        // Not dates: null.
        {"", nullptr},
        {"   ", nullptr},
        {"yesterday", nullptr},
        {"2024-02-30T10:00:00Z", nullptr},
        {"2023-02-29T10:00:00Z", nullptr},
        {"2024-03-05T24:00:00Z", nullptr},
        {"2024-03-05T10:20:30", nullptr},
        {"2024-03-05T10:20:30+0100", nullptr},
        {"Tue, 5 Mar 2024 10:20:30", nullptr},
        {"Tue, 5 Foo 2024 10:20:30 +0100", nullptr},
        {"Xyz, 5 Mar 2024 10:20:30 +0100", nullptr},
        {"Tue, 5 Mar 2024 10:20:30 +0100 trailing", nullptr},
        {"Tue, 5 Mar 2024 10:20:30 +0100 (unclosed", nullptr},
    };
    for (const auto& c : cases) {
        auto got = normalize_header_date(c.in);
        if (c.out) {
            ASSERT_TRUE(got.has_value()) << c.in;
            EXPECT_EQ(*got, c.out) << c.in;
        } else {
            EXPECT_FALSE(got.has_value()) << c.in << " -> " << got.value_or("");
        }
    }
}

TEST(HeaderDate, OffsetsNameTheSameInstant) {
    auto a = parse_rfc2822("Tue, 5 Mar 2024 10:20:30 +0100");
    auto b = parse_rfc3339("2024-03-05T09:20:30Z");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->utc, b->utc);
    EXPECT_EQ(a->offset.count(), 60);
    // A negative offset that crosses midnight backwards.
    auto c = parse_rfc3339("2024-01-01T00:30:00Z");
    ASSERT_TRUE(c);
    c->offset = std::chrono::minutes(-90);
    EXPECT_EQ(format_rfc3339(*c), "2023-12-31T23:00:00-01:30");
}

}  // namespace
}  // namespace corvel
