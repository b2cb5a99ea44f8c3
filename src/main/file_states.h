// The one state every file of a run ends in, as the manifest, the summary
// and the exceptions report name it, and the records that say so.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/item_record.h"
#include "pipeline/work_item.h"

namespace corvel {

// Read completely.
inline constexpr std::string_view kStateParsed = "parsed";
// Read in part: its text is incomplete, the reasons are in exceptions.jsonl.
inline constexpr std::string_view kStatePartial = "partial";
// Not read at all: a "Failed:" line, the run's status 1, exceptions.jsonl.
inline constexpr std::string_view kStateFailed = "failed";
// Left out by a limit; exceptions.jsonl names the limit.
inline constexpr std::string_view kStateSkipped = "skipped";
// Not read because the run was stopped; --resume reads it. Written after
// the journal's last line, so the resumed run cuts the line off and writes
// the file's own.
inline constexpr std::string_view kStateInterrupted = "interrupted";
// An archive whose entries were handed on.
inline constexpr std::string_view kStateExpanded = "expanded";

// The reasons a record's text is incomplete: a document's notes, and for
// every item a text cut at a limit (the other notes of a mail item tell of
// the message, not of a failed read).
std::vector<std::string> incomplete_reasons(const ItemRecord& record);

// Parsed, or partial when any of its items was read only in part.
std::string_view records_state(const std::vector<ItemRecord>& records);

// The path a message shows for a work item: the input path as given for a
// top-level file, then the source path inside it ("in/a.zip!/b/c.docx").
// Never a scratch path.
std::string shown_path(const WorkItem& item);

}  // namespace corvel
