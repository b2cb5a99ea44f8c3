/*
 * Dispatch readers that wrap a PDF's text layer or an image's recognised text into a single
 * document record, with extraction and OCR messages kept as the record's notes.
 */
#include "ocr/ocr_readers.h"

#include "ocr/ocr.h"
#include "ocr/pdf_text.h"
#include "pipeline/unicode.h"

namespace corvel {

namespace {

OcrSettings settings_of(const ParseContext& context) {
    return OcrSettings{context.ocr_enabled, context.ocr_lang, context.ocr_auto};
}

}  // namespace

ParseResult read_pdf_document(const WorkItem& item, const ParseContext& context) {
    std::vector<std::string> notes;
    std::string input;
    // An unreadable PDF keeps its error as a note and passes an empty input on, so recognition may
    // still supply the body.
    if (auto text = extract_pdf_text(item.path)) {
        input = std::move(text).value();
    } else {
        notes.push_back(text.error());
    }
    std::string body =
        apply_ocr(item.path, std::move(input), settings_of(context), context.ocr_cache, notes);
    return std::vector<ItemRecord>{make_document_record(item, std::move(body), std::move(notes))};
}

ParseResult read_image_document(const WorkItem& item, const ParseContext& context) {
    std::vector<std::string> notes;
    std::string body = apply_ocr(item.path, "", settings_of(context), context.ocr_cache, notes);
    // A blank body, whether OCR was off or found nothing, adds image_no_text.
    if (is_blank(body)) notes.emplace_back("image_no_text");
    return std::vector<ItemRecord>{make_document_record(item, std::move(body), std::move(notes))};
}

}  // namespace corvel
