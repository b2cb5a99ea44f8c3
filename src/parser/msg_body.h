// Body selection of the .msg reader (internal to the parser module).
#pragma once

#include "base/encoding.h"
#include "parser/msg_reader.h"

namespace corvel {

// Fills msg.body (and msg.html when an HTML body is found) by trying, in
// order: plain text, HTML, RTF, compressed RTF, and, for messages with no
// HTML or RTF body at all, the named-property scan and the binary-property
// scan. A stage that yields no words hands on to the next. `code_page`
// decodes 8-bit string properties.
void select_body(const CompoundFile& cfb, MsgMessage& msg, int code_page);

// Output cap for gzip/zlib candidates in the named-property scan: a 512 KiB
// stream may not expand into an unbounded allocation.
inline constexpr std::size_t kInflateLimit = 16u << 20;

// Inflates a complete gzip (gzip = true) or zlib stream; absent on any error,
// on a truncated stream or when the output would exceed `limit`.
std::optional<std::vector<std::uint8_t>> inflate_bounded(Bytes data, bool gzip, std::size_t limit);

}  // namespace corvel
