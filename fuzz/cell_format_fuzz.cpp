// Feeds arbitrary number-format codes and values to the spreadsheet cell
// formatting: the first 8 bytes are the double, the next 2 the format id,
// the next byte the date system, the rest the format code.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "office/cell_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 11) return 0;
    double value;
    std::memcpy(&value, data, sizeof value);
    const std::uint32_t id = static_cast<std::uint32_t>(data[8] | (data[9] << 8));
    const bool date1904 = data[10] & 1;
    const std::string_view code(reinterpret_cast<const char*>(data + 11), size - 11);
    const corvel::office::CellKind kind = corvel::office::cell_kind(id, code);
    (void)corvel::office::format_cell_number(value, kind, date1904);
    (void)corvel::office::format_number(value);
    return 0;
}
