#include "office/format_code.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <tuple>
#include <utility>

#include "office/cell_format.h"

namespace corvel::office::format_code {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(s[i]) != lower(prefix[i])) return false;
    }
    return true;
}

// Length of the UTF-8 sequence that starts with `c` (1 for stray bytes).
std::size_t utf8_length(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
}

}  // namespace

bool holds(const Section& s, double v) {
    switch (s.op) {
        case '<':
            return v < s.bound;
        case '>':
            return v > s.bound;
        case '=':
            return v == s.bound;
        case 'l':
            return v <= s.bound;
        case 'g':
            return v >= s.bound;
        default:
            return v != s.bound;
    }
}

void parse_condition(std::string_view inside, Section& s) {
    std::size_t n = 1;
    if (inside.starts_with("<=")) {
        s.op = 'l', n = 2;
    } else if (inside.starts_with(">=")) {
        s.op = 'g', n = 2;
    } else if (inside.starts_with("<>")) {
        s.op = 'n', n = 2;
    } else {
        s.op = inside[0];
    }
    const std::string_view num = inside.substr(n);
    double bound = 0;
    const auto res = std::from_chars(num.data(), num.data() + num.size(), bound);
    if (res.ec != std::errc()) return;
    s.has_condition = true;
    s.bound = bound;
}

// Splits `code` into sections and each section into tokens.
std::vector<Section> parse_code(std::string_view code) {
    std::vector<Section> sections(1);
    auto add = [&](Tok kind, std::string text = {}, char ch = 0, int count = 0) {
        auto& toks = sections.back().tokens;
        if (kind == Tok::literal && !toks.empty() && toks.back().kind == Tok::literal) {
            toks.back().text += text;
            return;
        }
        toks.push_back({kind, std::move(text), ch, count});
    };
    for (std::size_t i = 0; i < code.size();) {
        const char c = code[i];
        const char lc = lower(c);
        if (c == ';') {
            if (sections.size() == 4) break;
            sections.emplace_back();
            ++i;
        } else if (c == '"') {
            std::size_t close = code.find('"', i + 1);
            if (close == std::string_view::npos) close = code.size();
            add(Tok::literal, std::string(code.substr(i + 1, close - i - 1)));
            i = close + 1;
        } else if (c == '\\' || c == '_' || c == '*') {
            // An escaped character is literal; `_x` leaves the width of x
            // (a space); `*x` fills the cell with x (nothing in text).
            const std::size_t len = i + 1 < code.size() ? utf8_length(code[i + 1]) : 0;
            if (c == '\\') add(Tok::literal, std::string(code.substr(i + 1, len)));
            if (c == '_') add(Tok::literal, " ");
            i += 1 + len;
        } else if (c == '[') {
            std::size_t close = code.find(']', i + 1);
            if (close == std::string_view::npos) close = code.size();
            const std::string_view inside = code.substr(i + 1, close - i - 1);
            i = close + 1;
            if (inside.empty()) continue;
            const char first = lower(inside[0]);
            if (inside[0] == '$') {
                // [$€-407]: the currency symbol before the locale; [$-F800]
                // is the system's long date.
                const std::size_t dash = inside.find('-');
                add(Tok::literal,
                    std::string(inside.substr(
                        1, dash == std::string_view::npos ? std::string_view::npos : dash - 1)));
                if (dash != std::string_view::npos &&
                    starts_with_nocase(inside.substr(dash), "-f800")) {
                    sections.back().tokens.clear();
                    for (auto t : {Token{Tok::date, {}, 'd', 4}, Token{Tok::literal, ", "},
                                   Token{Tok::date, {}, 'm', 4}, Token{Tok::literal, " "},
                                   Token{Tok::date, {}, 'd', 1}, Token{Tok::literal, ", "},
                                   Token{Tok::date, {}, 'y', 4}}) {
                        sections.back().tokens.push_back(t);
                    }
                    const std::size_t next = code.find(';', i);
                    i = next == std::string_view::npos ? code.size() : next;
                }
            } else if (first == '<' || first == '>' || first == '=') {
                parse_condition(inside, sections.back());
            } else if ((first == 'h' || first == 'm' || first == 's') &&
                       std::all_of(inside.begin(), inside.end(),
                                   [&](char x) { return lower(x) == first; })) {
                add(Tok::elapsed, {}, first, static_cast<int>(inside.size()));
            }
            // Colours and anything else in brackets show nothing.
        } else if (starts_with_nocase(code.substr(i), "general")) {
            add(Tok::general);
            i += 7;
        } else if (starts_with_nocase(code.substr(i), "am/pm")) {
            add(Tok::ampm, std::string(code.substr(i, 5)));
            i += 5;
        } else if (starts_with_nocase(code.substr(i), "a/p")) {
            add(Tok::ampm, std::string(code.substr(i, 3)));
            i += 3;
        } else if (c == '0' || c == '#' || c == '?') {
            add(Tok::digit, {}, c);
            ++i;
        } else if (c == '.') {
            add(Tok::point);
            ++i;
        } else if (c == ',') {
            add(Tok::comma);
            ++i;
        } else if (c == '%') {
            add(Tok::percent, "%");
            ++i;
        } else if (lc == 'e' && i + 1 < code.size() && (code[i + 1] == '+' || code[i + 1] == '-')) {
            add(Tok::exponent, {}, code[i + 1]);
            i += 2;
        } else if (lc == 'y' || lc == 'm' || lc == 'd' || lc == 'h' || lc == 's') {
            std::size_t j = i;
            while (j < code.size() && lower(code[j]) == lc) ++j;
            add(Tok::date, {}, lc, static_cast<int>(j - i));
            i = j;
        } else if (c == '@') {
            ++i;  // the cell's text; a number has none
        } else {
            const std::size_t len = utf8_length(c);
            add(Tok::literal, std::string(code.substr(i, len)));
            i += len;
        }
    }
    for (Section& s : sections) {
        const auto& t = s.tokens;
        for (std::size_t k = 0; k < t.size(); ++k) {
            if (t[k].kind == Tok::date || t[k].kind == Tok::ampm || t[k].kind == Tok::elapsed) {
                s.date = true;
            }
            // A slash after a digit placeholder and before another, or
            // before a fixed denominator ("?/4").
            if (t[k].kind == Tok::literal && t[k].text.starts_with('/') && k > 0 &&
                t[k - 1].kind == Tok::digit &&
                ((k + 1 < t.size() && t[k + 1].kind == Tok::digit) ||
                 (t[k].text.size() > 1 && t[k].text[1] >= '1' && t[k].text[1] <= '9'))) {
                s.fraction = true;
            }
        }
    }
    return sections;
}

namespace {

// The numerator and denominator closest to `value` (0 <= value), the
// denominator at most `max_den`; of equally close ones the smallest
// denominator, as spreadsheets choose.
std::pair<double, double> closest_fraction(double value, int max_den) {
    double best_num = std::round(value), best_den = 1;
    double best_err = std::fabs(value - best_num);
    for (int den = 2; den <= max_den && best_err > 0; ++den) {
        const double num = std::round(value * den);
        const double err = std::fabs(value - num / den);
        if (err < best_err) {
            best_err = err;
            best_num = num;
            best_den = den;
        }
    }
    return {best_num, best_den};
}

std::string whole_number(double v) { return fmt::format("{:.0f}", v); }

}  // namespace

// "# ?/?", "# ??/??", "?/?", "# ?/4", "0 ?/?": a whole part (when the code
// has placeholders before the numerator's) and a fraction whose denominator
// has at most as many digits as its placeholders, or is the fixed number
// written after the slash. Literal text around stays; the sign is the
// caller's.
std::string render_fraction(const Section& s, double value) {
    const auto& t = s.tokens;
    std::size_t slash = t.size();
    for (std::size_t k = 1; k < t.size(); ++k) {
        if (t[k].kind == Tok::literal && t[k].text.starts_with('/') &&
            t[k - 1].kind == Tok::digit) {
            slash = k;
            break;
        }
    }
    if (slash == t.size()) return format_general(value);
    // The numerator's placeholders run back from the slash; the ones
    // before them (past a separator) are the whole part's.
    std::size_t num_begin = slash;
    while (num_begin > 0 && t[num_begin - 1].kind == Tok::digit) --num_begin;
    std::string whole_ph;
    std::size_t whole_begin = num_begin;
    for (std::size_t k = 0; k < num_begin; ++k) {
        if (t[k].kind != Tok::digit) continue;
        if (whole_ph.empty()) whole_begin = k;
        whole_ph += t[k].ch;
    }
    // A fixed denominator is written in the slash's literal ("/4");
    // otherwise placeholders follow it.
    std::size_t after = slash + 1;
    int fixed_den = 0, den_digits = 0;
    const std::string_view slash_text = std::string_view(t[slash].text).substr(1);
    std::size_t fixed_len = 0;
    while (fixed_len < slash_text.size() && fixed_len < 6 && slash_text[fixed_len] >= '0' &&
           slash_text[fixed_len] <= '9') {
        fixed_den = fixed_den * 10 + (slash_text[fixed_len] - '0');
        ++fixed_len;
    }
    if (fixed_len == 0) {
        while (after < t.size() && t[after].kind == Tok::digit) {
            ++den_digits;
            ++after;
        }
    }
    if (fixed_len == 0 && den_digits == 0) return format_general(value);
    if (fixed_len > 0 && fixed_den == 0) return format_general(value);
    const int max_den =
        fixed_len > 0 ? fixed_den : static_cast<int>(std::pow(10, std::min(den_digits, 4))) - 1;

    const double v = std::fabs(value);
    double whole = whole_ph.empty() ? 0 : std::floor(v);
    const double part = v - whole;
    double num = 0, den = fixed_len > 0 ? fixed_den : 1;
    if (fixed_len > 0) {
        num = std::round(part * den);
    } else {
        std::tie(num, den) = closest_fraction(part, max_den);
    }
    if (!std::isfinite(num)) return format_general(value);
    if (!whole_ph.empty() && num == den) {
        whole += 1;
        num = 0;
    }

    std::string out;
    for (std::size_t k = 0; k < whole_begin && k < num_begin; ++k) {
        if (t[k].kind == Tok::literal) out += t[k].text;
    }
    const bool show_fraction = whole_ph.empty() || num != 0;
    if (!whole_ph.empty()) {
        // A whole part of 0 shows only under a 0 placeholder, or alone.
        if (whole != 0 || !show_fraction || whole_ph.find('0') != std::string::npos) {
            out += whole_number(whole);
        }
        if (show_fraction) {
            for (std::size_t k = whole_begin; k < num_begin; ++k) {
                if (t[k].kind == Tok::literal) out += t[k].text;
            }
        }
    }
    if (show_fraction) {
        out += whole_number(num);
        out += '/';
        out += whole_number(den);
    }
    if (fixed_len < slash_text.size()) out += slash_text.substr(fixed_len);
    for (std::size_t k = after; k < t.size(); ++k) {
        if (t[k].kind == Tok::literal || t[k].kind == Tok::percent) out += t[k].text;
    }
    return out;
}

namespace {

constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};
constexpr std::array<const char*, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

std::string two(std::int64_t v, int width) { return fmt::format("{:0{}}", v, width); }

}  // namespace

std::string render_date(const Section& s, double serial, bool date1904) {
    if (!std::isfinite(serial) || serial < 0 || serial >= 2958466.0) return format_general(serial);
    const auto& t = s.tokens;
    // Fractions of a second: a point followed by zeros right after seconds.
    int sub_digits = 0;
    for (std::size_t k = 0; k + 1 < t.size(); ++k) {
        if (t[k].kind == Tok::point && t[k + 1].kind == Tok::digit) {
            for (std::size_t j = k + 1; j < t.size() && t[j].kind == Tok::digit; ++j) ++sub_digits;
            break;
        }
    }
    sub_digits = std::min(sub_digits, 3);
    const double unit = std::pow(10.0, sub_digits);
    const auto ticks = static_cast<std::int64_t>(std::llround(serial * 86400.0 * unit));
    const std::int64_t total_seconds = ticks / static_cast<std::int64_t>(unit);
    const std::int64_t sub = ticks % static_cast<std::int64_t>(unit);
    const std::int64_t days = total_seconds / 86400;
    const std::int64_t secs = total_seconds % 86400;

    int y = 1900, mo = 2, d = 29, weekday = 3;  // the 1900 system's 29 February that never was
    if (date1904 || days != 60) {
        using namespace std::chrono;
        // Day 0 of the 1900 system (a time of day alone is a fraction of
        // it) is no date: Excel shows the impossible 1/0/1900. LibreOffice
        // shows 30 December 1899, the day it counts from, and so do we;
        // days 1 to 59 are Excel's January and February 1900.
        const sys_days base = date1904                ? sys_days(year{1904} / January / 1)
                              : days > 0 && days < 60 ? sys_days(year{1899} / December / 31)
                                                      : sys_days(year{1899} / December / 30);
        const sys_days when = base + std::chrono::days(days);
        const year_month_day ymd(when);
        y = static_cast<int>(ymd.year());
        mo = static_cast<int>(static_cast<unsigned>(ymd.month()));
        d = static_cast<int>(static_cast<unsigned>(ymd.day()));
        weekday = static_cast<int>(std::chrono::weekday(when).c_encoding());
    }
    bool twelve = false;
    for (const Token& tok : t) twelve = twelve || tok.kind == Tok::ampm;
    const std::int64_t hour = secs / 3600;

    std::string out;
    char previous = 0;  // the last date part written, for m after h
    bool sub_done = false;
    for (std::size_t k = 0; k < t.size(); ++k) {
        const Token& tok = t[k];
        switch (tok.kind) {
            case Tok::literal:
            case Tok::percent:
                out += tok.text;
                break;
            case Tok::comma:
                out += ',';
                break;
            case Tok::point:
                if (sub_digits > 0 && !sub_done && k + 1 < t.size() &&
                    t[k + 1].kind == Tok::digit) {
                    out += '.';
                    out += two(sub, sub_digits);
                    sub_done = true;
                } else {
                    out += '.';
                }
                break;
            case Tok::digit:
                if (!sub_done) out += tok.ch == '0' ? "0" : "";
                break;
            case Tok::ampm: {
                const bool pm = hour >= 12;
                if (tok.text.size() == 3) {
                    out += pm ? tok.text[2] : tok.text[0];
                } else {
                    out += pm ? tok.text.substr(3, 2) : tok.text.substr(0, 2);
                }
                break;
            }
            case Tok::elapsed: {
                const std::int64_t v = tok.ch == 'h'   ? total_seconds / 3600
                                       : tok.ch == 'm' ? total_seconds / 60
                                                       : total_seconds;
                out += two(v, std::min(tok.count, 9));
                previous = tok.ch;
                break;
            }
            case Tok::date: {
                char part = tok.ch;
                if (part == 'm') {
                    // Minutes after hours or before seconds, else months.
                    bool minute = previous == 'h';
                    for (std::size_t j = k + 1; j < t.size() && !minute; ++j) {
                        if (t[j].kind == Tok::date || t[j].kind == Tok::elapsed) {
                            minute = t[j].ch == 's';
                            break;
                        }
                    }
                    if (minute) part = 'n';
                }
                const int c = tok.count;
                switch (part) {
                    case 'y':
                        out += c <= 2 ? two(y % 100, 2) : two(y, 4);
                        break;
                    case 'm':
                        out += c == 1   ? std::to_string(mo)
                               : c == 2 ? two(mo, 2)
                               : c == 3 ? std::string(kMonths[mo - 1], 3)
                               : c == 5 ? std::string(kMonths[mo - 1], 1)
                                        : std::string(kMonths[mo - 1]);
                        break;
                    case 'd':
                        out += c == 1   ? std::to_string(d)
                               : c == 2 ? two(d, 2)
                               : c == 3 ? std::string(kDays[weekday], 3)
                                        : std::string(kDays[weekday]);
                        break;
                    case 'h': {
                        std::int64_t h = hour;
                        if (twelve) h = h % 12 == 0 ? 12 : h % 12;
                        out += two(h, c >= 2 ? 2 : 1);
                        break;
                    }
                    case 'n':
                        out += two(secs / 60 % 60, c >= 2 ? 2 : 1);
                        break;
                    default:
                        out += two(secs % 60, c >= 2 ? 2 : 1);
                        break;
                }
                previous = part == 'n' ? 'm' : part;
                break;
            }
            default:
                break;
        }
    }
    return out;
}

}  // namespace corvel::office::format_code
