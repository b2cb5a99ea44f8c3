#include "pipeline/dispatch.h"

#include "base/paths.h"

namespace corvel {

ItemRecord make_document_record(const WorkItem& item, std::string body, std::vector<Note> notes) {
    ItemRecord r;
    r.item_type = "document";
    r.subject = path_text(item.path.filename());
    r.body = std::move(body);
    r.file_path = display_path(item.path);
    r.notes = std::move(notes);
    return r;
}

ParseResult parse_file(const WorkItem& item, const ParseContext& context) {
    const FormatRow* row = find_format(item.extension);
    if (row == nullptr || row->read == nullptr) return make_error("unsupported file type");
    ParseResult records = row->read(item, context);
    // Readers that cannot outgrow their input much are cut here, after the
    // fact; the cap is the same for every format.
    if (records) {
        for (ItemRecord& record : *records) cap_item_text(record, context.max_item_text_bytes);
    }
    return records;
}

}  // namespace corvel
