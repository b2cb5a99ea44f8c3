// Spreadsheet number format codes, parsed: the sections of a code with
// their conditions and tokens, and the rendering of fraction, date and time
// sections.
// Internal to cell_format.cpp, which renders numbers and picks the section.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvel::office::format_code {

enum class Tok { literal, digit, point, comma, percent, exponent, date, ampm, elapsed, general };

struct Token {
    Tok kind;
    std::string text;  // literal text; AM/PM as written
    char ch = 0;       // digit placeholder, date letter, elapsed unit, exponent sign
    int count = 0;     // length of a date part or elapsed part
};

struct Section {
    std::vector<Token> tokens;
    bool has_condition = false;
    char op = 0;  // '<', '>', '=', 'l' (<=), 'g' (>=), 'n' (<>)
    double bound = 0;
    bool date = false;
    bool fraction = false;  // a '/' after a digit placeholder, before one or a number
};

// Whether `v` meets the section's bracketed condition ([<5], [>=100]).
bool holds(const Section& s, double v);

// The sections of `code` (at most four) and their tokens. Linear in the
// length of the code; never fails (unknown parts are literal text).
std::vector<Section> parse_code(std::string_view code);

// A fraction section ("# ?/?", "?/8") applied to `value`, without its sign:
// the closest fraction whose denominator fits the placeholders, or the
// fixed denominator written after the slash.
std::string render_fraction(const Section& s, double value);

// A date or time section applied to the serial day number `serial`; a
// serial outside 1900..9999 is shown as General.
std::string render_date(const Section& s, double serial, bool date1904);

}  // namespace corvel::office::format_code
