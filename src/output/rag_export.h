// exports/chunks.rag.jsonl: one compact JSON line per non-blank chunk of
// every item, with a stable document id and the item's provenance.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "output/buffered_writer.h"
#include "output/item_document.h"

namespace corvel {

// The message id when it is not blank (kept untrimmed); else, for a file
// below `temp_root` (an attachment or archive entry unpacked by this run,
// whose path is random), the lineage id, which stays the same across runs;
// else the SHA-1 of file_path|folder_path|item_type|content.
std::string rag_document_id(const ItemDocument& document,
                            const std::filesystem::path& temp_root = {});

// Appends the lines of one stamped document. The first failure ends the call
// ("serialize chunk error: {}" or "write newline error: {}"); a line may be
// left incomplete.
Status export_item_chunks(BufferedWriter& writer, const ItemDocument& document,
                          const std::filesystem::path& temp_root = {});

// Whether `file` names something strictly below the directory `root` (both
// compared in lexically normal form; an empty root contains nothing).
bool path_is_under(std::string_view file, const std::filesystem::path& root);

}  // namespace corvel
