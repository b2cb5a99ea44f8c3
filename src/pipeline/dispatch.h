// Parser dispatch: the format table's document readers called for one work
// item, and the record every document reader's text becomes.
#pragma once

#include <string>
#include <vector>

#include "base/item_record.h"
#include "pipeline/formats.h"
#include "pipeline/work_item.h"

namespace corvel {

// Calls the reader for the work item's extension; "unsupported file type"
// when there is none. Safe to call from many threads at once.
ParseResult parse_file(const WorkItem& item, const ParseContext& context);

// A "document" record for `item` with the given body and status list.
ItemRecord make_document_record(const WorkItem& item, std::string body, std::vector<Note> notes);

}  // namespace corvel
