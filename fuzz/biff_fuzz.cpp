// Feeds arbitrary bytes to the Excel BIFF record walk as a workbook stream.
#include <cstddef>
#include <cstdint>

#include "office/legacy_office.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)corvel::office::xls_workbook_text(corvel::Bytes(data, size));
    return 0;
}
