// Arbitrary bytes as a PDF file: the text extraction must end with text or
// one of its error messages, never a crash, a leak or an escaped exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "ocr/pdf_text.h"

using corvel::fuzz::check;

namespace {

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = corvel::fuzz::write_input_file(data, size, "input.pdf");
    auto text = corvel::extract_pdf_text(path);
    if (!text) {
        const std::string& e = text.error();
        check(starts_with(e, "pdf extract error: pdf load error: ") ||
              starts_with(e, "pdf extract error: pdf text extract error: ") ||
              starts_with(e, "pdf extract panic: "));
    }
    return 0;
}
