#include "pipeline/dispatch.h"

#include <fmt/format.h>

#include "ocr/ocr_readers.h"
#include "office/legacy_office.h"
#include "office/ooxml.h"
#include "parser/msg_record.h"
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
    if (text)
        return std::vector<ItemRecord>{make_document_record(item, std::move(text).value(), {})};
    return std::vector<ItemRecord>{make_document_record(item, "", {text.error()})};
}

ParseResult read_legacy_office(const WorkItem& item, const ParseContext&) {
    std::vector<std::string> notes;
    auto text = office::extract_legacy_office_text(item.path, notes);
    if (text) {
        return std::vector<ItemRecord>{
            make_document_record(item, std::move(text).value(), std::move(notes))};
    }
    return std::vector<ItemRecord>{make_document_record(
        item, "", {fmt::format("legacy {} parse warning: {}", item.extension, text.error())})};
}

// An Outlook message that cannot be read fails its file.
ParseResult read_message(const WorkItem& item, const ParseContext&) {
    auto record = read_msg_record(item.path, display_path(item.path));
    if (!record) return make_error(record.error());
    return std::vector<ItemRecord>{std::move(record).value()};
}

}  // namespace

const std::vector<ReaderRow>& reader_table() {
    static const std::vector<ReaderRow> table = {
        {"msg", &read_message},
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
