#include "pipeline/dispatch.h"

#include <fmt/format.h>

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

const std::vector<ReaderRow>& reader_table() {
    static const std::vector<ReaderRow> table = {};
    return table;
}

ParseResult parse_file(const WorkItem& item, const ParseContext& context) {
    for (const ReaderRow& row : reader_table()) {
        if (row.extension == item.extension) return row.read(item, context);
    }
    return make_error("unsupported file type");
}

}  // namespace corvel
