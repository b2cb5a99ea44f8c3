// Cell values of spreadsheets as the sheet shows them: a number rendered
// through its cell's number format code (built-in format ids resolved to
// their en-US codes), dates and times in the 1900 or 1904 date system, and
// the error codes by their names. Shared by the .xls and .xlsx readers.
//
// Written here because no Debian library renders spreadsheet format codes;
// the rules are small and exact (sections chosen by sign or condition, digit
// placeholders, grouping, scaling, percent, exponents, quoted literals,
// date and time parts, serial day numbers).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::office {

// The code of built-in number format `id` as an en-US workbook shows it
// ("0.00%", "m/d/yyyy", "#,##0.00"), the East Asian date ids as a short date
// or time; "General" for ids without one.
std::string_view builtin_number_format(std::uint32_t id);

// `value` as the format `code` shows it: up to four sections (positive;
// negative;zero;text) or bracketed conditions pick the section; a negative
// number in the first section gets a leading minus, in its own section none
// (the section writes parentheses or a sign itself). Digit placeholders
// 0 # ?, thousands separators and scaling commas, percent, E+ exponents,
// quoted and escaped literals, [$€-407] currency, date and time parts
// (y m d h s AM/PM, [h] [m] [s] elapsed, fractions of a second) and
// fractions (# ?/?, ?/8) are rendered; unknown parts fall back to General. A date
// outside 1900..9999 is shown as General. Never fails; time and memory are
// linear in the length of the code (codes beyond 1024 bytes are General).
std::string format_cell_value(double value, std::string_view code, bool date1904);

namespace format_code {
struct Section;
}

// A format code parsed once, for the many cells that share it; show() is
// format_cell_value with that code. Copies share the parsed code.
class NumberFormat {
public:
    NumberFormat() = default;  // General
    explicit NumberFormat(std::string_view code);
    std::string show(double value, bool date1904) const;

private:
    // Null for General (and codes shown as General).
    std::shared_ptr<const std::vector<format_code::Section>> sections_;
};

// General as LibreOffice shows it when it saves a sheet as text: whole
// numbers below 1e16 in full, others to 15 significant digits without
// trailing zeros, an exponent ("1.23456789012346E+16", "1E-10") from 1e16
// and below 1e-9; NaN and infinities "#NUM!". (A cell of default width shows
// fewer; the stored value, all of it, is what a reader searches for.)
std::string format_general(double value);

// The shortest decimal that reads back as the same double, with an exponent
// only for magnitudes of 1e15 and more or below 1e-5; -0 is "0".
std::string format_number(double value);

// Names of the BIFF error codes (0x07 -> "#DIV/0!"); unknown codes are
// "#ERR" followed by the code.
std::string error_code_name(std::uint8_t code);

}  // namespace corvel::office
