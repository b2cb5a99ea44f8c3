// Names of archive entries as text: what libarchive decodes, or the raw
// bytes read as CP437 when the entry does not say it is UTF-8, as ZIP
// defines for names without its UTF-8 flag.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct archive_entry;

namespace corvel {

// The entry's path as UTF-8, or nothing when it has no name at all.
std::optional<std::string> entry_name_text(struct archive_entry* entry);

// CP437 bytes as UTF-8 (every byte maps to one character).
std::string decode_cp437(std::string_view bytes);

}  // namespace corvel
