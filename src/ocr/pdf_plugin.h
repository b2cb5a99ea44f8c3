// The boundary between the program and its PDF plugin. poppler (with the
// font, colour, image and crypto libraries it links) is a third of the
// shared objects a start would otherwise load, and its interface is C++, so
// it cannot be opened through a table of C entry points as the other
// readers' libraries are (see base/native_library.h). The few calls the
// program makes into it live in a plugin of their own, corvel-pdf.so,
// opened when a run first meets a PDF; this header is all both sides share.
// Both sides are built together by one compiler, so C++ types may cross.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace corvel {

// Raised whenever PdfPlugin changes, so that a plugin left over from
// another build is refused rather than called wrongly.
inline constexpr int kPdfPluginVersion = 1;

// The name of the plugin's one exported function, returning its table.
inline constexpr const char* kPdfPluginEntry = "corvel_pdf_plugin";
inline constexpr const char* kPdfPluginFile = "corvel-pdf.so";

enum class PdfOutcome {
    ok,
    unreadable,  // not a PDF the library can open
    locked,      // encrypted with a password
    bad_page,    // a page could not be read (`page`, from 0)
    exception,   // the library threw (`what`)
};

struct PdfReport {
    PdfOutcome outcome = PdfOutcome::ok;
    int page = 0;
    std::string what;
};

struct PdfPlugin {
    int version;
    // Installs the library's message sink (kept in unguarded globals: call
    // before threads read PDFs).
    void (*prepare)();
    // Appends the text of every page, in reading order, to `text`.
    PdfReport (*extract_text)(const char* path, std::string& text);
    // The media box of every page as (width, height) in points, turned
    // for landscape pages; an unreadable page gets `fallback`.
    PdfReport (*page_sizes)(const char* path, std::pair<double, double> fallback,
                            std::vector<std::pair<double, double>>& sizes);
};

}  // namespace corvel

// Exported by the plugin under the name kPdfPluginEntry.
extern "C" const corvel::PdfPlugin* corvel_pdf_plugin();
