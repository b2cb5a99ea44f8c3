// The plugin holding every call into poppler (see ocr/pdf_plugin.h). It
// knows nothing of the program: paths in, text and page sizes out, every
// failure of the library turned into a report.
#include "ocr/pdf_plugin.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace corvel {

namespace {

// Poppler reports every oddity of a damaged file on stderr, which would tear
// through the progress display; the outcome reaches the caller as a value
// anyway.
void ignore_poppler_message(const std::string&, void*) {}

void prepare() {
    static std::once_flag once;
    std::call_once(once,
                   [] { poppler::set_debug_error_function(&ignore_poppler_message, nullptr); });
}

// A one-page empty PDF with a correct cross-reference table.
std::string minimal_pdf() {
    const char* objects[] = {
        "<</Type/Catalog/Pages 2 0 R>>",
        "<</Type/Pages/Kids[3 0 R]/Count 1>>",
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 1 1]>>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::string xref = "xref\n0 4\n0000000000 65535 f \n";
    int number = 0;
    char line[64];
    for (const char* object : objects) {
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", pdf.size());
        xref += line;
        pdf += std::to_string(++number) + " 0 obj\n" + object + "\nendobj\n";
    }
    const std::size_t xref_offset = pdf.size();
    pdf += xref;
    pdf +=
        "trailer\n<</Size 4/Root 1 0 R>>\nstartxref\n" + std::to_string(xref_offset) + "\n%%EOF\n";
    return pdf;
}

// The library builds its global parameters (font, encoding and
// character-map tables) when the first document opens and drops them when
// the last one closes, under its own lock. One small document held open
// from the first PDF on keeps them, so each PDF does not build them afresh;
// a run without PDFs never pays for them.
void keep_global_parameters() {
    static std::once_flag once;
    std::call_once(once, [] {
        static const std::string pdf = minimal_pdf();
        static poppler::document* const keep =
            poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size()));
        (void)keep;
    });
}

PdfReport extract_text(const char* path, std::string& text) {
    prepare();
    keep_global_parameters();
    try {
        std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
        if (!doc) return {PdfOutcome::unreadable, 0, {}};
        if (doc->is_locked()) return {PdfOutcome::locked, 0, {}};
        const int pages = doc->pages();
        for (int index = 0; index < pages; ++index) {
            std::unique_ptr<poppler::page> page(doc->create_page(index));
            if (!page) return {PdfOutcome::bad_page, index, {}};
            // Reading order, not physical layout: the lines of one column
            // stay together instead of being interleaved with the next.
            const poppler::byte_array utf8 =
                page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
            text.append(utf8.data(), utf8.size());
        }
        return {};
    } catch (const std::exception& e) {
        return {PdfOutcome::exception, 0, e.what()};
    } catch (...) {
        return {PdfOutcome::exception, 0, {}};
    }
}

PdfReport page_sizes(const char* path, std::pair<double, double> fallback,
                     std::vector<std::pair<double, double>>& sizes) {
    prepare();
    try {
        std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
        if (!doc) return {PdfOutcome::unreadable, 0, {}};
        // The pages of a locked document are not there to ask: poppler
        // crashes on them.
        if (doc->is_locked()) return {PdfOutcome::locked, 0, {}};
        const int pages = doc->pages();
        for (int i = 0; i < pages; ++i) {
            std::unique_ptr<poppler::page> p(doc->create_page(i));
            if (!p) {
                sizes.push_back(fallback);
                continue;
            }
            const poppler::rectf box = p->page_rect(poppler::media_box);
            const bool turned = p->orientation() == poppler::page::landscape ||
                                p->orientation() == poppler::page::seascape;
            sizes.emplace_back(turned ? box.height() : box.width(),
                               turned ? box.width() : box.height());
        }
        return {};
    } catch (const std::exception& e) {
        return {PdfOutcome::exception, 0, e.what()};
    } catch (...) {
        return {PdfOutcome::exception, 0, {}};
    }
}

constexpr PdfPlugin kPlugin{kPdfPluginVersion, &prepare, &extract_text, &page_sizes};

}  // namespace

}  // namespace corvel

extern "C" __attribute__((visibility("default"))) const corvel::PdfPlugin* corvel_pdf_plugin() {
    return &corvel::kPlugin;
}
