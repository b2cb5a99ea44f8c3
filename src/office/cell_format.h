// Cell values of spreadsheets as the sheet shows them, as far as a text
// search needs: dates and times under a date format as ISO 8601, other
// numbers as the shortest text that reads back as the same double, and the
// error codes by their names. Shared by the .xls and .xlsx readers.
//
// Written here because no Debian library formats spreadsheet numbers: the
// rules are small and exact (serial day numbers in the 1900 or 1904 date
// system, the built-in format numbers, which format codes hold date parts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::office {

// What a number format makes of a number.
enum class CellKind { number, date, time, date_time, elapsed_time };

// The kind of the built-in format `id` (14-22 and 45-47 are dates and
// times) or, for any other id, of the format code `code`. A code whose first
// section holds d, m, y, h or s outside quoted text, escapes and brackets is
// a date or time; [h], [m] and [s] are elapsed times. Never fails: anything
// unreadable is a plain number.
CellKind cell_kind(std::uint32_t id, std::string_view code);

// The number as shown: the shortest round-trip decimal, with an exponent
// ("1E+20", "1.5E-07") only for magnitudes of 1e15 and more or below 1e-5;
// -0 is "0"; NaN and infinities are "#NUM!".
std::string format_number(double value);

// The serial number `serial` of a workbook (1904 date system when
// `date1904`) formatted as `kind`: "2024-03-15", "10:30:00",
// "2024-03-15 10:30:00"; elapsed times count whole hours ("36:00:00").
// A serial outside the calendar (negative, beyond 9999-12-31) falls back
// to format_number.
std::string format_cell_number(double serial, CellKind kind, bool date1904);

// Names of the BIFF error codes (0x07 -> "#DIV/0!"); unknown codes are
// "#ERR" followed by the code.
std::string error_code_name(std::uint8_t code);

}  // namespace corvel::office
