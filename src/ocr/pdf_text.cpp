#include "ocr/pdf_text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/posix_file.h"

namespace corvel {

namespace {

// Poppler reports every oddity of a damaged file on stderr, which would tear
// through the progress display; the outcome reaches the caller as a value
// anyway.
void ignore_poppler_message(const std::string&, void*) {}

Error load_error(std::string_view reason, ErrorKind kind = ErrorKind::corrupt) {
    return make_error(kind, fmt::format("pdf extract error: pdf load error: {}", reason));
}

Error text_error(std::string_view reason) {
    return make_error(
        fmt::format("pdf extract error: {}", fmt::format("pdf text extract error: {}", reason)));
}

// Opens the file and reads its size first, so that a missing or unreadable
// file is reported with the system's reason rather than the library's
// silence.
Result<std::string> extract_unguarded(const std::filesystem::path& path) {
    auto size = probe_readable(path);
    if (!size) return load_error(size.error());

    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
    if (!doc) return load_error("the file is not a readable PDF document");
    if (doc->is_locked())
        return load_error("the document is encrypted with a password", ErrorKind::encrypted);

    const int pages = doc->pages();
    std::string text;
    for (int index = 0; index < pages; ++index) {
        std::unique_ptr<poppler::page> page(doc->create_page(index));
        if (!page) return text_error(fmt::format("page {} could not be read", index + 1));
        // Reading order, not physical layout: the lines of one column stay
        // together instead of being interleaved with the next column's.
        const poppler::byte_array utf8 =
            page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        text.append(utf8.data(), utf8.size());
    }
    return text;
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
    for (const char* object : objects) {
        xref += fmt::format("{:010} 00000 n \n", pdf.size());
        pdf += fmt::format("{} 0 obj\n{}\nendobj\n", ++number, object);
    }
    const std::size_t xref_offset = pdf.size();
    pdf += xref;
    pdf += fmt::format("trailer\n<</Size 4/Root 1 0 R>>\nstartxref\n{}\n%%EOF\n", xref_offset);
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

}  // namespace

void prepare_pdf_library() {
    static std::once_flag once;
    std::call_once(once,
                   [] { poppler::set_debug_error_function(&ignore_poppler_message, nullptr); });
}

Result<std::string> extract_pdf_text(const std::filesystem::path& path) {
    prepare_pdf_library();
    keep_global_parameters();
    try {
        return extract_unguarded(path);
    } catch (const std::exception& e) {
        return make_error(fmt::format("pdf extract panic: {}", e.what()));
    } catch (...) {
        return make_error("pdf extract panic: unknown panic payload");
    }
}

}  // namespace corvel
