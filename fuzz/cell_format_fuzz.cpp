// Feeds arbitrary number-format codes and values to the spreadsheet number
// formatter: the first 8 bytes are the double, the next 2 a built-in format
// id (used when the code is empty), the next byte the date system, the rest
// the format code. The shown text must stay small whatever the code says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "office/cell_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 11) return 0;
    double value;
    std::memcpy(&value, data, sizeof value);
    const std::uint32_t id = static_cast<std::uint32_t>(data[8] | (data[9] << 8));
    const bool date1904 = data[10] & 1;
    std::string_view code(reinterpret_cast<const char*>(data + 11), size - 11);
    if (code.empty()) code = corvel::office::builtin_number_format(id);
    const std::string shown = corvel::office::format_cell_value(value, code, date1904);
    // Literals are copied once; digits and padding are bounded by the caps.
    if (shown.size() > 4 * code.size() + 1024) std::abort();
    (void)corvel::office::format_general(value);
    (void)corvel::office::format_number(value);
    return 0;
}
