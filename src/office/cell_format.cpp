#include "office/cell_format.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>

namespace corvel::office {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(s[i]) != lower(prefix[i])) return false;
    }
    return true;
}

// Bracketed elapsed-time parts: [h], [hh], [mm], [ss] and so on.
bool is_elapsed_bracket(std::string_view inside) {
    if (inside.empty()) return false;
    const char first = lower(inside[0]);
    if (first != 'h' && first != 'm' && first != 's') return false;
    for (char c : inside) {
        if (lower(c) != first) return false;
    }
    return true;
}

CellKind code_kind(std::string_view code) {
    bool day_or_year = false;
    bool month_or_minute = false;
    bool hour_or_second = false;
    bool elapsed = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == ';') break;  // only the first section decides
        if (c == '"') {
            const std::size_t close = code.find('"', i + 1);
            if (close == std::string_view::npos) break;
            i = close;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;  // the next character is literal, a space width or a fill
        } else if (c == '[') {
            const std::size_t close = code.find(']', i + 1);
            if (close == std::string_view::npos) break;
            if (is_elapsed_bracket(code.substr(i + 1, close - i - 1))) elapsed = true;
            i = close;
        } else if (starts_with_nocase(code.substr(i), "am/pm")) {
            hour_or_second = true;
            i += 4;
        } else if (starts_with_nocase(code.substr(i), "a/p")) {
            hour_or_second = true;
            i += 2;
        } else {
            switch (lower(c)) {
                case 'd':
                case 'y':
                    day_or_year = true;
                    break;
                case 'm':
                    month_or_minute = true;
                    break;
                case 'h':
                case 's':
                    hour_or_second = true;
                    break;
                default:
                    break;
            }
        }
    }
    if (elapsed) return CellKind::elapsed_time;
    // 'm' is a month unless hours or seconds stand beside it.
    const bool date = day_or_year || (month_or_minute && !hour_or_second);
    if (date && hour_or_second) return CellKind::date_time;
    if (date) return CellKind::date;
    if (hour_or_second) return CellKind::time;
    return CellKind::number;
}

std::string time_text(std::int64_t seconds_of_day) {
    return fmt::format("{:02}:{:02}:{:02}", seconds_of_day / 3600, seconds_of_day / 60 % 60,
                       seconds_of_day % 60);
}

}  // namespace

CellKind cell_kind(std::uint32_t id, std::string_view code) {
    if (id >= 14 && id <= 17) return CellKind::date;
    if (id >= 18 && id <= 21) return CellKind::time;
    if (id == 22) return CellKind::date_time;
    if (id == 45 || id == 47) return CellKind::time;
    if (id == 46) return CellKind::elapsed_time;
    if (id < 164 && code.empty()) return CellKind::number;
    return code_kind(code);
}

std::string format_number(double value) {
    if (!std::isfinite(value)) return "#NUM!";
    if (value == 0) return "0";
    const double magnitude = std::fabs(value);
    char buf[64];
    if (magnitude >= 1e15 || magnitude < 1e-5) {
        const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
        std::string out(buf, res.ptr);
        for (char& c : out) {
            if (c == 'e') c = 'E';
        }
        return out;
    }
    // Below 1e15 the shortest fixed form has at most 17 significant digits
    // and a handful of leading zeros, so the buffer always suffices.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

std::string format_cell_number(double serial, CellKind kind, bool date1904) {
    if (kind == CellKind::number || !std::isfinite(serial) || serial < 0) {
        return format_number(serial);
    }
    // 9999-12-31 in either system, with room for the 1904 offset.
    if (serial >= 2958466.0) return format_number(serial);
    if (kind == CellKind::elapsed_time) {
        const auto total = static_cast<std::int64_t>(std::llround(serial * 86400.0));
        return time_text(total);
    }
    auto days = static_cast<std::int64_t>(std::floor(serial));
    auto seconds =
        static_cast<std::int64_t>(std::llround((serial - static_cast<double>(days)) * 86400.0));
    if (seconds >= 86400) {
        ++days;
        seconds -= 86400;
    }
    if (kind == CellKind::time) return time_text(seconds);

    std::string date;
    using namespace std::chrono;
    if (!date1904 && days == 60) {
        // The 1900 system counts a 29 February 1900 that never was.
        date = "1900-02-29";
    } else {
        const sys_days base = date1904    ? sys_days(year{1904} / January / 1)
                              : days < 60 ? sys_days(year{1899} / December / 31)
                                          : sys_days(year{1899} / December / 30);
        const year_month_day ymd(base + std::chrono::days(days));
        date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                           static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    }
    if (kind == CellKind::date) return date;
    return date + ' ' + time_text(seconds);
}

std::string error_code_name(std::uint8_t code) {
    switch (code) {
        case 0x00:
            return "#NULL!";
        case 0x07:
            return "#DIV/0!";
        case 0x0F:
            return "#VALUE!";
        case 0x17:
            return "#REF!";
        case 0x1D:
            return "#NAME?";
        case 0x24:
            return "#NUM!";
        case 0x2A:
            return "#N/A";
        case 0x2B:
            return "#GETTING_DATA";
        default:
            return fmt::format("#ERR{}", code);
    }
}

}  // namespace corvel::office
