#include "pipeline/dispatch.h"

#include <fmt/format.h>

#include "ocr/ocr_readers.h"
#include "office/legacy_office.h"
#include "office/odf.h"
#include "office/ooxml.h"
#include "parser/mime_message.h"
#include "parser/msg_record.h"
#include "parser/text_file.h"
#include "pipeline/paths.h"

namespace corvel {

ItemRecord make_document_record(const WorkItem& item, std::string body,
                                std::vector<std::string> notes) {
    ItemRecord r;
    r.item_type = "document";
    r.subject = path_text(item.path.filename());
    r.body = std::move(body);
    r.file_path = display_path(item.path);
    r.notes = std::move(notes);
    return r;
}

namespace {

// OOXML: a reader error stays in the record's notes; the file still yields
// its one document record.
template <Result<std::string> (*Extract)(const std::filesystem::path&)>
ParseResult read_ooxml(const WorkItem& item, const ParseContext&) {
    auto text = Extract(item.path);
    if (text) return std::vector<ItemRecord>{make_document_record(item, std::move(text).value(), {})};
    return std::vector<ItemRecord>{make_document_record(item, "", {text.error()})};
}

ParseResult read_legacy_office(const WorkItem& item, const ParseContext&) {
    auto text = office::extract_legacy_office_text(item.path);
    if (text) return std::vector<ItemRecord>{make_document_record(item, std::move(text).value(), {})};
    return std::vector<ItemRecord>{make_document_record(
        item, "", {fmt::format("legacy {} parse warning: {}", item.extension, text.error())})};
}

// An Outlook message that cannot be read fails its file.
ParseResult read_message(const WorkItem& item, const ParseContext&) {
    auto record = read_msg_record(item.path, display_path(item.path));
    if (!record) return make_error(record.error());
    return std::vector<ItemRecord>{std::move(record).value()};
}

// OpenDocument: like OOXML, an error stays in the notes of the one record.
ParseResult read_odf(const WorkItem& item, const ParseContext& context) {
    const bool flat = item.extension.starts_with("f");
    auto text =
        flat ? office::extract_flat_odf_text(item.path, item.extension, context.max_text_bytes)
             : office::extract_odf_text(item.path, item.extension);
    if (text)
        return std::vector<ItemRecord>{make_document_record(item, std::move(text).value(), {})};
    return std::vector<ItemRecord>{make_document_record(item, "", {text.error()})};
}

// A mail file that holds no message fails, like an unreadable .msg.
ParseResult read_eml(const WorkItem& item, const ParseContext&) {
    auto record = read_eml_record(item.path, display_path(item.path));
    if (!record) return make_error(record.error());
    return std::vector<ItemRecord>{std::move(record).value()};
}

// Text-like files: a read error fails nothing but leaves an empty document
// with the error in its notes, as the other document readers do.
template <TextKind Kind>
ParseResult read_text_like(const WorkItem& item, const ParseContext& context) {
    auto doc = read_text_document(item.path, Kind, context.max_text_bytes);
    if (!doc) return std::vector<ItemRecord>{make_document_record(item, "", {doc.error()})};
    return std::vector<ItemRecord>{
        make_document_record(item, std::move(doc->text), std::move(doc->notes))};
}

}  // namespace

const std::vector<ReaderRow>& reader_table() {
    static const std::vector<ReaderRow> table = {
        {"msg", &read_message},
        {"eml", &read_eml},
        {"docx", &read_ooxml<&office::extract_docx_text>},
        {"xlsx", &read_ooxml<&office::extract_xlsx_text>},
        {"pptx", &read_ooxml<&office::extract_pptx_text>},
        {"doc", &read_legacy_office},
        {"xls", &read_legacy_office},
        {"ppt", &read_legacy_office},
        {"pdf", &read_pdf_document},
        {"png", &read_image_document},
        {"jpg", &read_image_document},
        {"jpeg", &read_image_document},
        {"tif", &read_image_document},
        {"tiff", &read_image_document},
        {"bmp", &read_image_document},
        {"gif", &read_image_document},
        {"webp", &read_image_document},
        {"odt", &read_odf},
        {"ods", &read_odf},
        {"odp", &read_odf},
        {"fodt", &read_odf},
        {"fods", &read_odf},
        {"fodp", &read_odf},
        {"txt", &read_text_like<TextKind::plain>},
        {"csv", &read_text_like<TextKind::plain>},
        {"tsv", &read_text_like<TextKind::plain>},
        {"md", &read_text_like<TextKind::plain>},
        {"log", &read_text_like<TextKind::plain>},
        {"html", &read_text_like<TextKind::html>},
        {"htm", &read_text_like<TextKind::html>},
        {"xml", &read_text_like<TextKind::xml>},
        {"rtf", &read_text_like<TextKind::rtf>},
    };
    return table;
}

ParseResult parse_file(const WorkItem& item, const ParseContext& context) {
    for (const ReaderRow& row : reader_table()) {
        if (row.extension == item.extension) return row.read(item, context);
    }
    return make_error("unsupported file type");
}

}  // namespace corvel
