// Scheduling fields of appointments, meeting requests and tasks. The rules
// work on plain values (CalendarSources), so the .msg reader and the
// mailbox walk share them and they can be tested without a mailbox.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/item_record.h"

namespace corvel {

// Entry types of the named properties read for calendar items.
inline constexpr std::uint32_t kEntryAppointmentStart = 0x820D;
inline constexpr std::uint32_t kEntryTaskStart = 0x8104;
inline constexpr std::uint32_t kEntryAppointmentEnd = 0x820E;
inline constexpr std::uint32_t kEntryLocation = 0x8208;
inline constexpr std::uint32_t kEntryTimezone = 0x8234;
inline constexpr std::uint32_t kEntryBusyStatus = 0x8205;
inline constexpr std::uint32_t kEntryRecurrencePattern = 0x8232;
inline constexpr std::uint32_t kEntryRecurring = 0x8223;
inline constexpr std::uint32_t kEntryCategories = 0x0E12;

// What the mailbox holds for one calendar item; nullopt = absent.
struct CalendarSources {
    std::optional<std::uint64_t> start;  // FILETIME, already chosen by item type
    std::optional<std::uint64_t> end;
    std::optional<std::string> location;
    std::optional<std::string> timezone;
    std::optional<std::uint32_t> busy_status;
    std::optional<std::string> recurrence_pattern;
    std::optional<std::uint32_t> recurring;
    std::optional<std::string> categories;
};

// The message fields a calendar record repeats or searches.
struct CalendarMessageFields {
    std::string_view from;
    const std::vector<std::string>* to = nullptr;
    const std::vector<std::string>* cc = nullptr;
    const std::vector<std::string>* bcc = nullptr;
    std::string_view body;
    std::string_view body_html;
};

// True when both instants exist, end >= start and the span is at least one
// day (864,000,000,000 FILETIME ticks).
bool is_all_day(std::optional<std::uint64_t> start, std::optional<std::uint64_t> end);

// 0 free (also when absent), 1 tentative, 2 busy, 3 out_of_office,
// 4 working_elsewhere, anything else unknown.
std::string busy_status_name(std::optional<std::uint32_t> value);

// Split at ',' and ';', trim, drop empty pieces, keep order.
std::vector<std::string> split_categories(std::string_view text);

// The first "https://" link (or, without one, the first "http://" link) of
// the HTML body when it is non-empty, else of the plain body; it runs up to
// the next Unicode White_Space character. Empty when there is none.
std::string find_meeting_url(std::string_view text);
std::string find_meeting_url(std::string_view body, std::string_view body_html);

CalendarInfo build_calendar_info(const CalendarSources& sources,
                                 const CalendarMessageFields& message);

}  // namespace corvel
