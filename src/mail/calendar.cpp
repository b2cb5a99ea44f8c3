/*
 * Turns the raw values of one calendar item into a CalendarInfo. build_calendar_info drives the
 * work: it converts the times, copies the location, timezone and organizer, and gathers attendees.
 * It calls the helpers above it for the all-day flag, the busy status name, the category list and
 * the meeting link.
 */
#include "mail/calendar.h"

#include "base/encoding.h"
#include "base/unicode.h"
#include "mail/mailbox_rules.h"

namespace corvel {

namespace {
// FILETIME counts 100-nanosecond ticks, so one day is 86,400 s × 10,000,000 = 864,000,000,000
// ticks.
constexpr std::uint64_t kFiletimeDay = 864'000'000'000;
}

bool is_all_day(std::optional<std::uint64_t> start, std::optional<std::uint64_t> end) {
    // The end >= start test comes before the subtraction, so a reversed pair cannot wrap around to
    // a huge unsigned span. Any span of a day or more counts, wherever it starts: start 0 and end
    // 864,000,000,000 gives true, and one tick less gives false.
    return start && end && *end >= *start && *end - *start >= kFiletimeDay;
}

std::string busy_status_name(std::optional<std::uint32_t> value) {
    switch (value.value_or(0)) {
        case 0:
            return "free";
        case 1:
            return "tentative";
        case 2:
            return "busy";
        case 3:
            return "out_of_office";
        case 4:
            return "working_elsewhere";
        default:
            return "unknown";
    }
}

std::vector<std::string> split_categories(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Using <= rather than < lets the piece after the last separator be read. "a; b,,c" yields a,
    // b, c, and an empty text yields an empty list.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(",;", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = trim_unicode(text.substr(start, end - start));
        if (!piece.empty()) out.emplace_back(piece);
        start = end + 1;
    }
    return out;
}

std::string find_meeting_url(std::string_view text) {
    // An https link anywhere in the text wins over an http link that comes before it.
    std::size_t pos = text.find("https://");
    if (pos == std::string_view::npos) pos = text.find("http://");
    if (pos == std::string_view::npos) return {};
    std::size_t end = pos;
    while (end < text.size()) {
        std::size_t next = end;
        if (is_unicode_white_space(next_code_point(text, next))) break;
        end = next;
    }
    return std::string(text.substr(pos, end - pos));
}

std::string find_meeting_url(std::string_view body, std::string_view body_html) {
    return find_meeting_url(body_html.empty() ? body : body_html);
}

CalendarInfo build_calendar_info(const CalendarSources& src, const CalendarMessageFields& msg) {
    CalendarInfo info;
    // A start or end that filetime_to_rfc3339 cannot convert becomes an empty string, the same as
    // an absent one.
    if (src.start) info.start = filetime_to_rfc3339(*src.start).value_or(std::string());
    if (src.end) info.end = filetime_to_rfc3339(*src.end).value_or(std::string());
    info.location = src.location.value_or(std::string());
    info.organizer = std::string(msg.from);
    // Attendees are listed as To, then Cc, then Bcc; a null list is skipped.
    for (const auto* list : {msg.to, msg.cc, msg.bcc}) {
        if (list != nullptr)
            info.attendees.insert(info.attendees.end(), list->begin(), list->end());
    }
    // A non-empty pattern text takes priority. A non-zero recurring flag without one gives
    // "recurring", and otherwise recurrence is left as CalendarInfo sets it.
    if (src.recurrence_pattern && !src.recurrence_pattern->empty()) {
        info.recurrence = *src.recurrence_pattern;
    } else if (src.recurring && *src.recurring != 0) {
        info.recurrence = "recurring";
    }
    info.timezone = src.timezone.value_or(std::string());
    info.all_day = is_all_day(src.start, src.end);
    info.busy_status = busy_status_name(src.busy_status);
    if (src.categories) info.categories = split_categories(*src.categories);
    info.meeting_url = find_meeting_url(msg.body, msg.body_html);
    return info;
}

}  // namespace corvel
