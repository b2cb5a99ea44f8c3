// The fixed order of the run's line outputs: lines grouped by the path of
// the file they come from, taken apart at each "/" so that a folder's or a
// container's lines stay together ("a/b" before "a.txt", "box.zip!/x"
// right after "box.zip"), then by the ids that tell apart work that shares
// a path. Within one file, lines keep the order its reader gave them: the
// items of a mailbox in walk order, the chunks of an item in text order.
#pragma once

#include <string>
#include <string_view>

namespace corvel {

// hierarchy.manifest.jsonl: a file's or container's own line, then its items.
std::string manifest_order_key(std::string_view line);
// exceptions.jsonl
std::string exceptions_order_key(std::string_view line);
// exports/chunks.rag.jsonl
std::string chunk_order_key(std::string_view line);

}  // namespace corvel
