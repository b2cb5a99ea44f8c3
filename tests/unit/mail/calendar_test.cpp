/*
 * Exercises the calendar helpers that turn raw appointment properties into readable values. Times
 * are FILETIME tick counts near one fixed midnight. The tests check which start and end pairs
 * count as all-day, how busy-status codes are named, how category text is split and how a meeting
 * link is found in a body. The final test builds a whole CalendarInfo from CalendarSources and
 * CalendarMessageFields. It checks that its fields follow the same rules, including the empty
 * result when nothing is present.
 */
#include "mail/calendar.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

// FILETIME counts 100-nanosecond ticks, so one hour is 3,600 s × 10,000,000 = 36,000,000,000
// ticks.
constexpr std::uint64_t kHour = 36'000'000'000;
// One day is 24 × 36,000,000,000 = 864,000,000,000 ticks.
constexpr std::uint64_t kDay = 24 * kHour;
// 2011-06-22T00:00:00Z as FILETIME.
constexpr std::uint64_t kMidnight = 129'531'744'000'000'000;

// These cases give the rule. A span from midnight of one whole day or more is all-day, and one
// tick less is not. A missing start, a missing end, or an end before the start is never all-day.
TEST(PstCalendar, AllDayNeedsBothEndsAndOneFullDay) {
    using Opt = std::optional<std::uint64_t>;
    struct Case {
        Opt start;
        Opt end;
        bool all_day;
    } cases[] = {
        {kMidnight + 9 * kHour, kMidnight + 10 * kHour, false},  // 09:00-10:00
        {kMidnight, kMidnight + kDay, true},                     // midnight to midnight
        {kMidnight, kMidnight + kDay - 1, false},                // one tick short
        {kMidnight, kMidnight + 3 * kDay, true},
        {kMidnight + kDay, kMidnight, false},  // end before start
        {kMidnight, std::nullopt, false},      // a task with only a start date
        {std::nullopt, kMidnight + kDay, false},
    };
    // Absent bounds print as 0 in the failure message, so a failing case still names its pair.
    for (const Case& c : cases) {
        EXPECT_EQ(is_all_day(c.start, c.end), c.all_day)
            << c.start.value_or(0) << ".." << c.end.value_or(0);
    }
}

// An absent status reads like 0, and 1 to 4 have names. Every larger code, up to the largest
// 32-bit value, falls back to "unknown".
TEST(PstCalendar, BusyStatusNames) {
    const std::pair<std::optional<std::uint32_t>, const char*> cases[] = {
        {std::nullopt, "free"},  {0, "free"},
        {1, "tentative"},        {2, "busy"},
        {3, "out_of_office"},    {4, "working_elsewhere"},
        {5, "unknown"},          {7, "unknown"},
        {0xFFFFFFFF, "unknown"},
    };
    for (const auto& [value, name] : cases) EXPECT_EQ(busy_status_name(value), name);
}

// Both ';' and ',' separate categories, and each piece is trimmed. Empty pieces are dropped, so
// input that is empty or only separators and spaces gives an empty list.
TEST(PstCalendar, Categories) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"Red; Blue,,Green ", {"Red", "Blue", "Green"}}, {"", {}}, {" ; , ", {}}, {"One", {"One"}},
        {"\u00a0Caf\u00e9\u3000;x", {"Caf\u00e9", "x"}},  // Unicode white space trimmed
    };
    for (const auto& [text, list] : cases) EXPECT_EQ(split_categories(text), list) << text;
}

// An https link wins over an earlier http one. A link ends only at white space (tab, no-break
// space) or the end of the text, not at quotes or angle brackets, so HTML markup after a link
// stays in the result.
TEST(PstCalendar, MeetingUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"join http://plain.example/a or https://secure.example/b now", "https://secure.example/b"},
        {"only http://plain.example/x\tthen", "http://plain.example/x"},
        {"<a href=\"https://meet.example/j/1\">join</a> more",
         "https://meet.example/j/1\">join</a>"},
        {"ends at end https://x.example/end", "https://x.example/end"},
        {"stops at no-break space https://x.example/a\u00a0b", "https://x.example/a"},
        {"no link here", ""},
        {"", ""},
    };
    for (const auto& [text, url] : cases) EXPECT_EQ(find_meeting_url(text), url) << text;

    // The HTML body is searched when it is non-empty, else the plain body.
    EXPECT_EQ(find_meeting_url("plain https://p.example", "<p>https://h.example</p>"),
              "https://h.example</p>");
    // An empty HTML body falls back to the plain body.
    EXPECT_EQ(find_meeting_url("plain https://p.example", ""), "https://p.example");
    // A non-empty HTML body without a link gives an empty result, even though the plain body has
    // one.
    EXPECT_EQ(find_meeting_url("plain https://p.example", "<p>no link</p>"), "");
}

TEST(PstCalendar, BuildCalendarInfo) {
    const std::vector<std::string> to = {"a@x", "b@x"};
    const std::vector<std::string> cc = {"c@x"};
    const std::vector<std::string> bcc = {"d@x"};
    // The recipient lists are held by pointer, so to, cc and bcc are declared first. The empty
    // last string leaves the preceding body text as the place the meeting link is taken from.
    CalendarMessageFields fields{"boss@x", &to, &cc, &bcc, "dial https://meet.example/1", ""};

    CalendarSources src;
    src.start = kMidnight;
    src.end = kMidnight + kDay;
    src.location = "Room 5";
    src.timezone = "(GMT+05:00) Tashkent";
    src.busy_status = 2;
    src.recurring = 1;
    src.categories = "Red; Blue";
    CalendarInfo info = build_calendar_info(src, fields);
    // Times come out as RFC 3339 in UTC with a +00:00 offset and no fraction, since these are
    // whole seconds.
    EXPECT_EQ(info.start, "2011-06-22T00:00:00+00:00");
    EXPECT_EQ(info.end, "2011-06-23T00:00:00+00:00");
    EXPECT_TRUE(info.all_day);
    EXPECT_EQ(info.location, "Room 5");
    EXPECT_EQ(info.timezone, "(GMT+05:00) Tashkent");
    EXPECT_EQ(info.organizer, "boss@x");
    // Attendees are to, then cc, then bcc, in order; the organizer is not added.
    EXPECT_EQ(info.attendees, (std::vector<std::string>{"a@x", "b@x", "c@x", "d@x"}));
    EXPECT_EQ(info.busy_status, "busy");
    EXPECT_EQ(info.recurrence, "recurring");  // no pattern text, flag set
    EXPECT_EQ(info.categories, (std::vector<std::string>{"Red", "Blue"}));
    EXPECT_EQ(info.meeting_url, "https://meet.example/1");

    // Pattern text takes precedence over the recurring flag.
    src.recurrence_pattern = "every Monday";
    EXPECT_EQ(build_calendar_info(src, fields).recurrence, "every Monday");
    src.recurrence_pattern = "";
    src.recurring = 0;
    EXPECT_EQ(build_calendar_info(src, fields).recurrence, "");

    // Nothing present: empty values, "free", not all-day.
    CalendarInfo empty = build_calendar_info(CalendarSources{}, CalendarMessageFields{});
    EXPECT_EQ(empty.start, "");
    EXPECT_EQ(empty.end, "");
    EXPECT_FALSE(empty.all_day);
    EXPECT_EQ(empty.busy_status, "free");
    // Value-initialised fields hold null list pointers, which give no attendees rather than a
    // failure.
    EXPECT_TRUE(empty.attendees.empty());
    EXPECT_TRUE(empty.categories.empty());
    EXPECT_EQ(empty.meeting_url, "");
}

}  // namespace
}  // namespace corvel
