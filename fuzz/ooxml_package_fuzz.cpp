// Feeds arbitrary bytes, as a file on disk, to the three OOXML readers: the
// ZIP cursor (rescans, one-pass reads, damaged entries) and the part
// parsers together.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "office/ooxml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("corvel_ooxml_fuzz_" + std::to_string(::getpid()) + ".bin");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)corvel::office::extract_docx_text(path);
    (void)corvel::office::extract_xlsx_text(path);
    (void)corvel::office::extract_pptx_text(path);
    return 0;
}
