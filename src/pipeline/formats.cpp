// The format table and the adapters that turn each reader's output into item
// records. Format names are spelled here and nowhere else in the program.
#include "pipeline/formats.h"

#include <fmt/format.h>

#include "base/paths.h"
#include "ocr/ocr.h"
#include "office/legacy_office.h"
#include "office/ooxml.h"
#include "parser/msg_record.h"
#include "pipeline/dispatch.h"
#include "pst/pst_extract.h"

namespace corvel {

namespace {

std::vector<ItemRecord> one(ItemRecord record) {
    std::vector<ItemRecord> records;
    records.push_back(std::move(record));
    return records;
}

// OOXML: a reader error stays in the record's notes; the file still yields
// its one document record.
template <Result<std::string> (*Extract)(const std::filesystem::path&)>
ParseResult read_ooxml(const WorkItem& item, const ParseContext&) {
    auto text = Extract(item.path);
    if (text) return one(make_document_record(item, std::move(text).value(), {}));
    return one(make_document_record(item, "", {text.error()}));
}

ParseResult read_legacy_office(const WorkItem& item, const ParseContext&) {
    auto text = office::extract_legacy_office_text(item.path);
    if (text) return one(make_document_record(item, std::move(text).value(), {}));
    return one(make_document_record(
        item, "", {fmt::format("legacy {} parse warning: {}", item.extension, text.error())}));
}

// An Outlook message that cannot be read fails its file.
ParseResult read_message(const WorkItem& item, const ParseContext&) {
    auto record = read_msg_record(item.path);
    if (!record) return make_error(record.error());
    record->file_path = display_path(item.path);
    return one(std::move(record).value());
}

OcrSettings ocr_settings(const ParseContext& context) {
    return OcrSettings{context.ocr_enabled, context.ocr_lang};
}

ParseResult read_pdf(const WorkItem& item, const ParseContext& context) {
    OcrText out = read_pdf_with_ocr(item.path, ocr_settings(context), context.ocr_cache);
    return one(make_document_record(item, std::move(out.text), std::move(out.notes)));
}

ParseResult read_image(const WorkItem& item, const ParseContext& context) {
    OcrText out = read_image_with_ocr(item.path, ocr_settings(context), context.ocr_cache);
    return one(make_document_record(item, std::move(out.text), std::move(out.notes)));
}

FormatRow document(std::string_view ext, ReaderFn read) {
    return FormatRow{ext, FormatRoute::Document, read, nullptr, false, true};
}

FormatRow legacy_office(std::string_view ext) {
    return FormatRow{ext, FormatRoute::Document, &read_legacy_office, nullptr, true, true};
}

}  // namespace

const std::vector<FormatRow>& format_table() {
    static const std::vector<FormatRow> table = {
        {"zip", FormatRoute::Archive, nullptr, nullptr, false, true},
        {"pst", FormatRoute::Mailbox, nullptr, &stream_pst, false, true},
        document("msg", &read_message),
        document("pdf", &read_pdf),
        legacy_office("doc"),
        legacy_office("xls"),
        legacy_office("ppt"),
        document("docx", &read_ooxml<&office::extract_docx_text>),
        document("xlsx", &read_ooxml<&office::extract_xlsx_text>),
        document("pptx", &read_ooxml<&office::extract_pptx_text>),
        document("png", &read_image),
        document("jpg", &read_image),
        document("jpeg", &read_image),
        document("tif", &read_image),
        document("tiff", &read_image),
        document("bmp", &read_image),
        document("gif", &read_image),
        document("webp", &read_image),
    };
    return table;
}

const FormatRow* find_format(std::string_view extension) {
    for (const FormatRow& row : format_table()) {
        if (row.extension == extension) return &row;
    }
    return nullptr;
}

bool is_supported_extension(std::string_view extension) {
    return find_format(extension) != nullptr;
}

bool is_supported_inner_extension(std::string_view extension) {
    const FormatRow* row = find_format(extension);
    return row != nullptr && row->inner;
}

std::string supported_extensions_text() {
    std::string text;
    for (const FormatRow& row : format_table()) {
        if (!text.empty()) text += ", ";
        text += '.';
        text += row.extension;
    }
    return text;
}

}  // namespace corvel
