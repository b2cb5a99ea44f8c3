// Arbitrary bytes as a PDF file: the text extraction must end with text or
// one of its error messages, never a crash, a leak or an escaped exception.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "ocr/pdf_text.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

const std::filesystem::path& scratch_file() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("corvel-pdf-fuzz-" + std::to_string(::getpid()) + ".pdf");
    return path;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& path = scratch_file();
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        check(f != nullptr);
        if (size) check(std::fwrite(data, 1, size, f) == size);
        check(std::fclose(f) == 0);
    }
    auto text = corvel::extract_pdf_text(path);
    if (!text) {
        const std::string& e = text.error();
        check(starts_with(e, "pdf extract error: pdf load error: ") ||
              starts_with(e, "pdf extract error: pdf text extract error: ") ||
              starts_with(e, "pdf extract panic: "));
    }
    return 0;
}
