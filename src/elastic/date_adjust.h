// Mail dates for the index: the header text parsed as RFC 3339, else as
// RFC 2822 (with its obsolete forms), and written back as RFC 3339 with the
// date's own numeric offset so the server can map the field as a date.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

// An instant in UTC together with the offset it was written with.
struct ZonedInstant {
    std::chrono::sys_time<std::chrono::nanoseconds> utc;
    std::chrono::minutes offset{0};
};

std::optional<ZonedInstant> parse_rfc3339(std::string_view text);
std::optional<ZonedInstant> parse_rfc2822(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+HH:MM" in the instant's own
// offset: never "Z", seconds always, a fraction only when it is not zero.
std::string format_rfc3339(const ZonedInstant& instant);

// The index form of a header date: trimmed, parsed, reformatted; nothing
// when the text is empty or not a date.
std::optional<std::string> normalize_header_date(std::string_view text);

}  // namespace corvel
