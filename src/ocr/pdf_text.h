// PDF text layer extraction over poppler-cpp, through the PDF plugin.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "ocr/pdf_plugin.h"

namespace corvel {

// The text of every page in ascending page order, concatenated as the PDF
// library lays it out; "" for a document without pages. Every failure of the
// library, including an exception thrown out of it, becomes an error text:
// "pdf extract error: pdf load error: ...", "pdf extract error: pdf text
// extract error: ..." or "pdf extract panic: ...".
Result<std::string> extract_pdf_text(const std::filesystem::path& path);

// The PDF plugin (see pdf_plugin.h), opened on the first call with the
// library's message sink installed (the library keeps it in unguarded
// globals; the first call, from any thread, sets it before any document is
// read, and the others wait for it); an error (kind unsupported) saying why
// when it cannot be found or opened, which every PDF then fails with.
Result<const PdfPlugin*> pdf_plugin();

// Opens the plugin ahead of its first use: "" when ready, else why not.
std::string prepare_pdf_library();

}  // namespace corvel
