// Cuts an item's content into the chunks stored in its document, exported as
// RAG lines and indexed. Mail-like items are cut where a quoted earlier
// message begins; everything else into paragraph groups of about 1200 bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvel {

inline constexpr std::size_t kParagraphChunkBytes = 1200;

// Pure. Whitespace-only content gives no chunks; every chunk is trimmed of
// Unicode White_Space at both ends and never blank.
std::vector<std::string> chunk_content(std::string_view content, std::string_view item_type);

}  // namespace corvel
