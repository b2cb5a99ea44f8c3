// PDF text layer extraction over poppler-cpp.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace corvel {

// The text of every page in ascending page order, concatenated as the PDF
// library lays it out; "" for a document without pages. Every failure of the
// library, including an exception thrown out of it, becomes an error text:
// "pdf extract error: pdf load error: ...", "pdf extract error: pdf text
// extract error: ..." or "pdf extract panic: ...".
Result<std::string> extract_pdf_text(const std::filesystem::path& path);

// Installs the library's message sink once. The library keeps the sink in
// unguarded globals, so a program with threads calls this before starting
// them; extract_pdf_text calls it too, for single-threaded users.
void prepare_pdf_library();

}  // namespace corvel
