// Both parsers are written here: the two grammars are small and exact, and
// the date library's format-string parser cannot express RFC 2822's optional
// day name, comments, two-digit years and obsolete zone names. Calendar
// arithmetic comes from <chrono>.
#include "elastic/date_adjust.h"

#include <fmt/format.h>

#include <array>
#include <cctype>

#include "base/unicode.h"

namespace corvel {

namespace {

using namespace std::chrono;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds ASCII letters only, so iequals compares bytes outside A to Z exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Reads exactly `count` digits at `pos`.
std::optional<int> fixed_digits(std::string_view s, std::size_t& pos, std::size_t count) {
    // On too few characters or a non-digit, pos is left unchanged; it only advances by count on
    // success.
    if (pos + count > s.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!is_digit(s[pos + i])) return std::nullopt;
        value = value * 10 + (s[pos + i] - '0');
    }
    pos += count;
    return value;
}

// Consumes the character only when it matches, so a failed expect leaves pos where it was.
bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// A civil date and time of day with a leap second allowed as :60, turned
// into UTC by subtracting the offset.
std::optional<ZonedInstant> assemble(int year, int month, int day, int hour, int minute, int second,
                                     nanoseconds fraction, minutes offset) {
    // Seconds may reach 60 for a leap second; the day is checked against the month below.
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const year_month_day date{std::chrono::year{year},
                              std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    // The day < 1 test rejects values whose unsigned cast would wrap; ok() rejects dates such as
    // 2023-02-29 while accepting 2024-02-29.
    if (day < 1 || !date.ok()) return std::nullopt;
    // A leap second is simply added, so 23:59:60 lands on 00:00:00 of the next day.
    sys_time<nanoseconds> local =
        sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + fraction;
    // Example: 10:00 at +02:00 is stored as 08:00 UTC, with the offset kept so that format_rfc3339
    // can restore the wall time.
    return ZonedInstant{local - offset, offset};
}

// Parenthesised comments (nested, with backslash quoting) become one space,
// as RFC 2822 allows them wherever white space may stand.
std::optional<std::string> without_comments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    int depth = 0;
    // Inside a comment every character is dropped; a backslash also skips the character it quotes,
    // so an escaped parenthesis neither opens nor closes a level.
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (depth > 0) {
            if (c == '\\') {
                ++i;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')') {
                // Only closing the outermost level emits the space, so nested comments still
                // become a single space.
                if (--depth == 0) out.push_back(' ');
            }
            continue;
        }
        // Outside comments a stray ')' or backslash is copied unchanged and left for the grammar
        // to reject.
        if (c == '(') {
            ++depth;
        } else {
            out.push_back(c);
        }
    }
    // An unclosed comment rejects the whole date.
    if (depth != 0) return std::nullopt;
    return out;
}

void skip_space(std::string_view s, std::size_t& pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\r' || s[pos] == '\n'))
        ++pos;
}

// Returns an empty view when no letter stands at pos, which callers treat as an unknown name.
std::string_view letters(std::string_view s, std::size_t& pos) {
    std::size_t start = pos;
    while (pos < s.size() && std::isalpha(static_cast<unsigned char>(s[pos]))) ++pos;
    return s.substr(start, pos - start);
}

// Reads at most max digits and fails below min. A further digit right after max digits also fails,
// so "20245" is not read as year 2024. pos may have moved on failure, but every caller then gives
// up.
std::optional<int> digits_between(std::string_view s, std::size_t& pos, std::size_t min,
                                  std::size_t max) {
    std::size_t start = pos;
    int value = 0;
    while (pos < s.size() && is_digit(s[pos]) && pos - start < max)
        value = value * 10 + (s[pos++] - '0');
    if (pos - start < min) return std::nullopt;
    if (pos < s.size() && is_digit(s[pos])) return std::nullopt;  // too many digits
    return value;
}

// Offsets of the zone names RFC 2822 keeps as obsolete syntax. Military
// letters and unknown names carry no usable offset and count as -0000,
// i.e. UTC, as the RFC recommends.
std::optional<minutes> obsolete_zone(std::string_view name) {
    struct Zone {
        std::string_view name;
        int hours;
    };
    static constexpr std::array<Zone, 11> zones{{{"UT", 0},
                                                 {"GMT", 0},
                                                 {"Z", 0},
                                                 {"EST", -5},
                                                 {"EDT", -4},
                                                 {"CST", -6},
                                                 {"CDT", -5},
                                                 {"MST", -7},
                                                 {"MDT", -6},
                                                 {"PST", -8},
                                                 {"PDT", -7}}};
    for (const Zone& z : zones) {
        // Matching ignores case, so "est" gives -5 hours.
        if (iequals(name, z.name)) return hours(z.hours);
    }
    // Any other name of one to five letters, such as "A" or "CET", yields offset 0; an empty name
    // or a longer one rejects the date.
    if (name.empty() || name.size() > 5) return std::nullopt;
    return minutes(0);
}

}  // namespace

std::optional<ZonedInstant> parse_rfc3339(std::string_view s) {
    std::size_t pos = 0;
    // Each field has a fixed width, so "2024-1-05" is rejected rather than read loosely.
    auto year = fixed_digits(s, pos, 4);
    if (!year || !expect(s, pos, '-')) return std::nullopt;
    auto month = fixed_digits(s, pos, 2);
    if (!month || !expect(s, pos, '-')) return std::nullopt;
    auto day = fixed_digits(s, pos, 2);
    // The date and time may be separated by 'T', 't' or a single space.
    if (!day || pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' '))
        return std::nullopt;
    ++pos;
    auto hour = fixed_digits(s, pos, 2);
    if (!hour || !expect(s, pos, ':')) return std::nullopt;
    auto minute = fixed_digits(s, pos, 2);
    if (!minute || !expect(s, pos, ':')) return std::nullopt;
    auto second = fixed_digits(s, pos, 2);
    if (!second) return std::nullopt;
    nanoseconds fraction{0};
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        std::int64_t ns = 0;
        while (pos < s.size() && is_digit(s[pos])) {
            // Digits after the ninth are consumed but dropped, so precision stops at nanoseconds.
            if (pos - start < 9) ns = ns * 10 + (s[pos] - '0');
            ++pos;
        }
        if (pos == start) return std::nullopt;
        // Scales the digits read up to nanoseconds: ".5" gives 500000000.
        for (std::size_t n = pos - start; n < 9; ++n) ns *= 10;
        fraction = nanoseconds(ns);
    }
    // An offset is required; a local time without 'Z' or a numeric offset is rejected.
    if (pos >= s.size()) return std::nullopt;
    minutes offset{0};
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const bool negative = s[pos] == '-';
        ++pos;
        auto oh = fixed_digits(s, pos, 2);
        if (!oh || !expect(s, pos, ':')) return std::nullopt;
        auto om = fixed_digits(s, pos, 2);
        // The hour and minute parts of the offset must both be present and in range.
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset = hours(*oh) + minutes(*om);
        if (negative) offset = -offset;
    } else {
        return std::nullopt;
    }
    // Trailing text after the offset rejects the date, trailing white space included.
    if (pos != s.size()) return std::nullopt;
    return assemble(*year, *month, *day, *hour, *minute, *second, fraction, offset);
}

std::optional<ZonedInstant> parse_rfc2822(std::string_view text) {
    // Comments are removed first, so all positions below refer to the cleaned copy.
    auto cleaned = without_comments(text);
    if (!cleaned) return std::nullopt;
    std::string_view s = *cleaned;
    std::size_t pos = 0;
    static constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu",
                                                           "Fri", "Sat", "Sun"};
    static constexpr std::array<std::string_view, 12> kMonths{
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

    skip_space(s, pos);
    // Optional day of the week followed by a comma.
    if (pos < s.size() && std::isalpha(static_cast<unsigned char>(s[pos]))) {
        std::string_view name = letters(s, pos);
        bool known = false;
        for (auto d : kDays) known = known || iequals(name, d);
        if (!known) return std::nullopt;
        skip_space(s, pos);
        if (!expect(s, pos, ',')) return std::nullopt;
        skip_space(s, pos);
    }
    auto day = digits_between(s, pos, 1, 2);
    if (!day) return std::nullopt;
    skip_space(s, pos);
    std::string_view month_name = letters(s, pos);
    int month = 0;
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        // The whole run of letters must match, so "January" is rejected rather than read as "Jan".
        if (iequals(month_name, kMonths[i])) month = static_cast<int>(i) + 1;
    }
    if (month == 0) return std::nullopt;
    skip_space(s, pos);
    std::size_t year_start = pos;
    auto year = digits_between(s, pos, 2, 4);
    // Years may have two to four digits. Two digits map 00 to 49 to 20xx and 50 to 99 to 19xx, and
    // three digits add 1900, so 101 becomes 2001.
    if (!year) return std::nullopt;
    // Obsolete two- and three-digit years (RFC 2822, section 4.3).
    if (pos - year_start == 2)
        *year += *year < 50 ? 2000 : 1900;
    else if (pos - year_start == 3)
        *year += 1900;
    skip_space(s, pos);
    // The hour has one or two digits and white space may stand on either side of the colon.
    auto hour = digits_between(s, pos, 1, 2);
    skip_space(s, pos);
    if (!hour || !expect(s, pos, ':')) return std::nullopt;
    skip_space(s, pos);
    auto minute = digits_between(s, pos, 2, 2);
    if (!minute) return std::nullopt;
    int second = 0;
    // Seconds are optional; when no colon follows, pos goes back so the white space before the
    // zone is still there for the check below.
    std::size_t before_seconds = pos;
    skip_space(s, pos);
    if (pos < s.size() && s[pos] == ':') {
        ++pos;
        skip_space(s, pos);
        auto sec = digits_between(s, pos, 2, 2);
        if (!sec) return std::nullopt;
        second = *sec;
    } else {
        pos = before_seconds;
    }
    std::size_t before_zone = pos;
    skip_space(s, pos);
    // "10:00+0000" is rejected because the zone must follow white space.
    if (pos == before_zone) return std::nullopt;  // the zone is separated by white space
    minutes offset{0};
    // A numeric offset is exactly four digits and only its minutes are bounded: "-0530" gives
    // minus 330 minutes.
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const bool negative = s[pos] == '-';
        ++pos;
        auto oh = fixed_digits(s, pos, 2);
        auto om = oh ? fixed_digits(s, pos, 2) : std::nullopt;
        if (!om || *om > 59) return std::nullopt;
        offset = hours(*oh) + minutes(*om);
        if (negative) offset = -offset;
    } else {
        // With no letters here, for example at the end of the text, the empty name rejects the
        // date.
        auto zone = obsolete_zone(letters(s, pos));
        if (!zone) return std::nullopt;
        offset = *zone;
    }
    // Trailing white space is allowed, but any other leftover text rejects the date.
    skip_space(s, pos);
    if (pos != s.size()) return std::nullopt;
    return assemble(*year, month, *day, *hour, *minute, second, nanoseconds(0), offset);
}

std::string format_rfc3339(const ZonedInstant& instant) {
    // Adding the offset back gives the wall time in the original zone, so the output shows the
    // same clock reading as the input.
    const sys_time<nanoseconds> local = instant.utc + instant.offset;
    // floor rounds toward earlier days, so instants before 1970 still split into the right date
    // and time of day.
    const sys_days day = floor<days>(local);
    const year_month_day date{day};
    const hh_mm_ss<nanoseconds> time{local - day};
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                    time.hours().count(), time.minutes().count(), time.seconds().count());
    const std::int64_t ns = time.subseconds().count();
    if (ns != 0) {
        // Uses the shortest of 3, 6 or 9 digits that shows the fraction exactly: 500000000 ns
        // gives ".500", 250000 ns gives ".000250", and 1500 ns gives ".000001500".
        if (ns % 1'000'000 == 0)
            out += fmt::format(".{:03}", ns / 1'000'000);
        else if (ns % 1000 == 0)
            out += fmt::format(".{:06}", ns / 1000);
        else
            out += fmt::format(".{:09}", ns);
    }
    const std::int64_t total = instant.offset.count();
    const std::int64_t magnitude = total < 0 ? -total : total;
    // The offset is always numeric, never 'Z': zero gives "+00:00" and -330 minutes gives
    // "-05:30".
    out += fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return out;
}

std::optional<std::string> normalize_header_date(std::string_view text) {
    std::string_view trimmed = trim_unicode(text);
    if (trimmed.empty()) return std::nullopt;
    // RFC 3339 is tried first and RFC 2822 second; either way the result is RFC 3339 text carrying
    // the input's own offset.
    auto parsed = parse_rfc3339(trimmed);
    if (!parsed) parsed = parse_rfc2822(trimmed);
    if (!parsed) return std::nullopt;
    return format_rfc3339(*parsed);
}

}  // namespace corvel
