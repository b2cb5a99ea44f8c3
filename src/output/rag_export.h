// exports/chunks.rag.jsonl: one compact JSON line per non-blank chunk of
// every item, with a stable document id and the item's provenance.
#pragma once

#include <string>

#include "output/buffered_writer.h"
#include "output/item_document.h"
#include "base/result.h"

namespace corvel {

// The message id when it is not blank (kept untrimmed), else the SHA-1 of
// file_path|folder_path|item_type|content.
std::string rag_document_id(const ItemDocument& document);

// Appends the lines of one stamped document. The first failure ends the call
// ("serialize chunk error: {}" or "write newline error: {}"); a line may be
// left incomplete.
Status export_item_chunks(BufferedWriter& writer, const ItemDocument& document);

}  // namespace corvel
