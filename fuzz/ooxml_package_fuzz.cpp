// Feeds arbitrary bytes, as a file on disk, to the three OOXML readers: the
// ZIP cursor (rescans, one-pass reads, damaged entries) and the part
// parsers together.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "office/ooxml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = corvel::fuzz::write_input_file(data, size, "package.bin");
    (void)corvel::office::extract_docx_text(path);
    (void)corvel::office::extract_xlsx_text(path);
    (void)corvel::office::extract_pptx_text(path);
    return 0;
}
