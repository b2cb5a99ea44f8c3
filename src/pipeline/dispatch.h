// Routing by extension: one table from a file's lower-cased extension to the
// reader that turns it into item records.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "output/item_record.h"
#include "pipeline/result.h"
#include "pipeline/work_item.h"

namespace corvel {

class OcrCache;

struct ParseContext {
    bool ocr_enabled = false;
    bool ocr_auto = false;  // only PDF pages without a text layer
    std::string ocr_lang = "eng";
    OcrCache* ocr_cache = nullptr;
};

using ParseResult = Result<std::vector<ItemRecord>>;
using ReaderFn = ParseResult (*)(const WorkItem&, const ParseContext&);

struct ReaderRow {
    std::string_view extension;
    ReaderFn read;
};

// The rows of the dispatch table, in lookup order.
const std::vector<ReaderRow>& reader_table();

// Calls the reader for the work item's extension; "unsupported file type"
// when there is none. Safe to call from many threads at once.
ParseResult parse_file(const WorkItem& item, const ParseContext& context);

// A "document" record for `item` with the given body and status list.
ItemRecord make_document_record(const WorkItem& item, std::string body,
                                std::vector<std::string> notes);

}  // namespace corvel
