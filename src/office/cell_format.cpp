#include "office/cell_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "office/format_code.h"

namespace corvel::office {

namespace {

// Codes longer than this are not what any spreadsheet writes; they are
// shown as General rather than rendered.
constexpr std::size_t kMaxCode = 1024;
// Decimals and exponent digits a code may ask for; more would only pad.
constexpr int kMaxDecimals = 30;

using namespace format_code;

// ---- numbers

std::string render_number(const Section& s, double value) {
    const auto& t = s.tokens;
    std::size_t point = t.size(), exponent = t.size();
    int percent = 0;
    for (std::size_t k = 0; k < t.size(); ++k) {
        if (t[k].kind == Tok::point && point == t.size() && exponent == t.size()) point = k;
        if (t[k].kind == Tok::exponent && exponent == t.size()) exponent = k;
        if (t[k].kind == Tok::percent) ++percent;
    }
    const std::size_t int_end = std::min(point, exponent);
    // Placeholders of the integer part, the decimals and the exponent.
    std::string int_ph, frac_ph, exp_ph;
    bool grouping = false;
    int scale = 0;
    std::size_t last_int_digit = t.size();
    for (std::size_t k = 0; k < t.size(); ++k) {
        if (t[k].kind != Tok::digit) continue;
        if (k < int_end) {
            int_ph += t[k].ch;
            last_int_digit = k;
        } else if (k < exponent) {
            frac_ph += t[k].ch;
        } else {
            exp_ph += t[k].ch;
        }
    }
    // A comma between integer placeholders groups thousands; commas after
    // the last placeholder of the number divide it by a thousand each.
    std::size_t last_mantissa_digit = t.size();
    for (std::size_t k = 0; k < exponent; ++k) {
        if (t[k].kind == Tok::digit) last_mantissa_digit = k;
    }
    for (std::size_t k = 0; k < t.size(); ++k) {
        if (t[k].kind != Tok::comma) continue;
        if (last_int_digit != t.size() && k < last_int_digit) {
            grouping = true;
        } else if (last_mantissa_digit != t.size() && k > last_mantissa_digit && k < exponent) {
            bool only_commas = true;
            for (std::size_t j = last_mantissa_digit + 1; j < k; ++j) {
                if (t[j].kind != Tok::comma && t[j].kind != Tok::point) only_commas = false;
            }
            if (only_commas) ++scale;
        }
    }
    if (frac_ph.size() > kMaxDecimals) frac_ph.resize(kMaxDecimals);
    if (exp_ph.size() > 5) exp_ph.resize(5);

    double v = std::fabs(value);
    for (int i = 0; i < percent && i < 4; ++i) v *= 100;
    for (int i = 0; i < scale && i < 8; ++i) v /= 1000;
    if (!std::isfinite(v)) return "#NUM!";

    int exp_value = 0;
    const int decimals = static_cast<int>(frac_ph.size());
    if (exponent != t.size() && v != 0 && std::isfinite(v)) {
        const int k = std::max<int>(1, static_cast<int>(int_ph.size()));
        // "##0.0E+0" keeps the exponent a multiple of the integer places.
        const bool engineering = int_ph.size() > 1 && int_ph.find('#') != std::string::npos;
        const int e = static_cast<int>(std::floor(std::log10(v)));
        exp_value = engineering ? static_cast<int>(std::floor(static_cast<double>(e) / k)) * k
                                : e - (k - 1);
        // Rounding may carry into one more digit (9.99 to 10.0).
        const double m = v / std::pow(10.0, exp_value);
        const std::string probe = fmt::format("{:.{}f}", m, decimals);
        const std::size_t digits =
            probe.find('.') == std::string::npos ? probe.size() : probe.find('.');
        if (!engineering && static_cast<int>(digits) > k) ++exp_value;
        v /= std::pow(10.0, exp_value);
    }
    const std::string fixed = fmt::format("{:.{}f}", v, decimals);
    const std::size_t dot = fixed.find('.');
    std::string ip = fixed.substr(0, dot);
    std::string fp = dot == std::string::npos ? std::string() : fixed.substr(dot + 1);
    ip.erase(0, std::min(ip.find_first_not_of('0'), ip.size()));
    // Placeholders from the first 0 on always show a digit.
    const std::size_t first_zero = int_ph.find('0');
    const std::size_t forced = first_zero == std::string::npos ? 0 : int_ph.size() - first_zero;
    if (ip.size() < forced) ip.insert(0, forced - ip.size(), '0');
    // Decimals: trailing zeros under # vanish, under ? become spaces.
    for (std::size_t k = fp.size(); k-- > 0 && fp[k] == '0';) {
        if (frac_ph[k] == '0') break;
        fp[k] = frac_ph[k] == '#' ? '\0' : ' ';
    }

    std::string out;
    const int n = static_cast<int>(ip.size());
    const int slots = static_cast<int>(int_ph.size());
    int int_seen = 0, frac_seen = 0;
    auto put_int_digit = [&](int idx) {
        out += ip[static_cast<std::size_t>(idx)];
        if (grouping && idx < n - 1 && (n - 1 - idx) % 3 == 0) out += ',';
    };
    for (std::size_t k = 0; k < t.size(); ++k) {
        const Token& tok = t[k];
        switch (tok.kind) {
            case Tok::literal:
            case Tok::percent:
                out += tok.text;
                break;
            case Tok::general:
                out += format_general(v);
                break;
            case Tok::point:
                if (k != point) break;
                if (slots == 0) {
                    for (int i = 0; i < n; ++i) put_int_digit(i);
                }
                out += '.';
                break;
            case Tok::exponent:
                out += 'E';
                out += exp_value < 0 ? "-" : tok.ch == '+' ? "+" : "";
                {
                    std::string digits = std::to_string(std::abs(exp_value));
                    if (digits.size() < exp_ph.size()) {
                        digits.insert(0, exp_ph.size() - digits.size(), '0');
                    }
                    out += digits;
                }
                break;
            case Tok::digit:
                if (k < int_end) {
                    // The first placeholder takes the digits the others
                    // have no room for.
                    const int idx = int_seen - (slots - n);
                    if (int_seen == 0) {
                        for (int i = 0; i < idx; ++i) put_int_digit(i);
                    }
                    if (idx >= 0) {
                        put_int_digit(idx);
                    } else if (tok.ch == '?') {
                        out += ' ';
                    }
                    ++int_seen;
                } else if (k < exponent) {
                    const std::size_t idx = static_cast<std::size_t>(frac_seen++);
                    if (idx < fp.size() && fp[idx] != '\0') out += fp[idx];
                }  // exponent digits were written with the E
                break;
            default:
                break;
        }
    }
    return out;
}

std::string trim_spaces(std::string s) {
    const std::size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace

std::string_view builtin_number_format(std::uint32_t id) {
    // The built-in formats as an en-US workbook shows them. Ids 27-36 and
    // 50-58 are East Asian dates and times whose exact form depends on the
    // writer's locale, which the file does not record; they are shown as
    // LibreOffice shows them in such a workbook: a short date, and 32-35 a
    // time. Other ids without a code are General.
    struct Builtin {
        std::uint32_t id;
        std::string_view code;
    };
    static constexpr Builtin kBuiltins[] = {
        {1, "0"},
        {2, "0.00"},
        {3, "#,##0"},
        {4, "#,##0.00"},
        {5, "$#,##0_);($#,##0)"},
        {6, "$#,##0_);[Red]($#,##0)"},
        {7, "$#,##0.00_);($#,##0.00)"},
        {8, "$#,##0.00_);[Red]($#,##0.00)"},
        {9, "0%"},
        {10, "0.00%"},
        {11, "0.00E+00"},
        {14, "m/d/yyyy"},
        {15, "d-mmm-yy"},
        {16, "d-mmm"},
        {17, "mmm-yy"},
        {18, "h:mm AM/PM"},
        {19, "h:mm:ss AM/PM"},
        {20, "h:mm"},
        {21, "h:mm:ss"},
        {22, "m/d/yyyy h:mm"},
        {27, "m/d/yyyy"},
        {28, "m/d/yyyy"},
        {29, "m/d/yyyy"},
        {30, "m/d/yyyy"},
        {31, "m/d/yyyy"},
        {32, "hh:mm:ss"},
        {33, "hh:mm:ss"},
        {34, "hh:mm:ss"},
        {35, "hh:mm:ss"},
        {36, "m/d/yyyy"},
        {37, "#,##0 ;(#,##0)"},
        {38, "#,##0 ;[Red](#,##0)"},
        {39, "#,##0.00;(#,##0.00)"},
        {40, "#,##0.00;[Red](#,##0.00)"},
        {41, "_(* #,##0_);_(* (#,##0);_(* \"-\"_);_(@_)"},
        {42, "_(\"$\"* #,##0_);_(\"$\"* (#,##0);_(\"$\"* \"-\"_);_(@_)"},
        {43, "_(* #,##0.00_);_(* (#,##0.00);_(* \"-\"??_);_(@_)"},
        {44, "_(\"$\"* #,##0.00_);_(\"$\"* (#,##0.00);_(\"$\"* \"-\"??_);_(@_)"},
        {45, "mm:ss"},
        {46, "[h]:mm:ss"},
        {47, "mm:ss.0"},
        {48, "##0.0E+0"},
        {50, "m/d/yyyy"},
        {51, "m/d/yyyy"},
        {52, "m/d/yyyy"},
        {53, "m/d/yyyy"},
        {54, "m/d/yyyy"},
        {55, "m/d/yyyy"},
        {56, "m/d/yyyy"},
        {57, "m/d/yyyy"},
        {58, "m/d/yyyy"},
    };
    for (const Builtin& b : kBuiltins) {
        if (b.id == id) return b.code;
    }
    return "General";
}

NumberFormat::NumberFormat(std::string_view code) {
    const bool general =
        code.size() == 7 && std::equal(code.begin(), code.end(), "general",
                                       [](char a, char b) { return (a | 0x20) == b; });
    if (code.empty() || general || code.size() > kMaxCode) return;
    sections_ = std::make_shared<const std::vector<Section>>(parse_code(code));
}

std::string NumberFormat::show(double value, bool date1904) const {
    if (!std::isfinite(value)) return "#NUM!";
    if (!sections_) return format_general(value);
    const std::vector<Section>& sections = *sections_;
    const Section* chosen = nullptr;
    bool show_minus = value < 0;
    const bool conditional =
        sections[0].has_condition || (sections.size() > 1 && sections[1].has_condition);
    if (conditional) {
        for (std::size_t i = 0; i < sections.size() && i < 3; ++i) {
            if (!sections[i].has_condition || holds(sections[i], value)) {
                chosen = &sections[i];
                show_minus = value < 0 && !(sections[i].has_condition && sections[i].bound <= 0 &&
                                            (sections[i].op == '<' || sections[i].op == 'l'));
                break;
            }
        }
        if (!chosen) return format_general(value);
    } else if (value < 0 && sections.size() >= 2) {
        chosen = &sections[1];
        show_minus = false;
    } else if (value == 0 && sections.size() >= 3) {
        chosen = &sections[2];
    } else {
        chosen = &sections[0];
    }
    if (chosen->date) return trim_spaces(render_date(*chosen, value, date1904));
    std::string shown =
        chosen->fraction ? render_fraction(*chosen, value) : render_number(*chosen, value);
    // A negative number that rounds to zero shows no sign.
    const bool nonzero_digit =
        std::any_of(shown.begin(), shown.end(), [](char c) { return c >= '1' && c <= '9'; });
    if (show_minus && nonzero_digit) shown.insert(0, "-");
    return trim_spaces(std::move(shown));
}

std::string format_cell_value(double value, std::string_view code, bool date1904) {
    return NumberFormat(code).show(value, date1904);
}

std::string format_general(double value) {
    if (!std::isfinite(value)) return "#NUM!";
    if (value == 0) return "0";
    const double magnitude = std::fabs(value);
    char buf[32];
    if (magnitude < 1e16 && value == std::trunc(value)) {
        // Whole numbers, the most common cells, as they are.
        const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value));
        return std::string(buf, res.ptr);
    }
    auto trim_zeros = [](std::string s) {
        if (s.find('.') == std::string::npos) return s;
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
        return s;
    };
    if (magnitude >= 1e16 || magnitude < 1e-9) {
        // Fifteen significant digits, the exponent of at least two digits
        // (LibreOffice's text export pads a positive one to three, "1E+020";
        // the sheet itself shows "1E+20", which is what is searched for).
        std::string s = fmt::format("{:.14E}", value);
        const std::size_t e = s.find('E');
        return trim_zeros(s.substr(0, e)) + s.substr(e);
    }
    if (magnitude >= 1e-5) {
        // The shortest form that reads back is already right when it has no
        // more than 15 significant digits (1234.5, 0.25).
        const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
        int digits = 0;
        bool leading = true;
        for (const char* p = buf; p != res.ptr; ++p) {
            if (*p < '0' || *p > '9') continue;
            if (leading && *p == '0') continue;
            leading = false;
            ++digits;
        }
        if (res.ec == std::errc() && digits <= 15) return std::string(buf, res.ptr);
    }
    const int e = static_cast<int>(std::floor(std::log10(magnitude)));
    const int decimals = std::clamp(14 - e, 0, 24);
    std::string s = trim_zeros(fmt::format("{:.{}f}", value, decimals));
    if (s == "-0") s = "0";
    return s;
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
