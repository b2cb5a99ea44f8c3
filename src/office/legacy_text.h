// Text routines shared by the binary Office readers (Word, Excel,
// PowerPoint): stream reading, 8-bit and UTF-16 decoding, line
// normalisation, and the text-run scanner with its filter that the Word
// reader recovers text with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/cfb.h"
#include "base/encoding.h"
#include "base/result.h"

namespace corvel::office {

// All bytes of the stream `name` (a path from the root storage). Errors:
// "open stream {} error: {}" and "read stream {} error: {}". Streams larger
// than `max_size` count as unreadable.
Result<std::vector<std::uint8_t>> read_stream(
    const CompoundFile& file, std::string_view name,
    std::size_t max_size = std::numeric_limits<std::size_t>::max());

// windows-1252 (WHATWG) unless a byte-order mark names UTF-8, UTF-16LE or
// UTF-16BE; malformed sequences become U+FFFD.
// Little-endian integers at `at`; the caller has checked the bounds.
inline std::uint16_t read_u16le(Bytes b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t read_u32le(Bytes b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::string decode_8bit_text(Bytes bytes);

// UTF-16LE without byte-order-mark handling; U+0000 removed at both ends.
std::string decode_utf16le_text(Bytes bytes);

// CR becomes LF; each line loses U+0000 and then Unicode white space at both
// ends; empty lines are dropped; the rest are joined with LF.
std::string normalize_text(std::string_view text);

// Text-looking runs of a stream: UTF-16LE runs from offset 0, then from
// offset 1, then 8-bit runs; each normalised and kept when it looks like text.
std::vector<std::string> scan_text_runs(Bytes bytes);

// At least 3 alphanumerics, not blank, and at least one printable character
// per two bytes of UTF-8.
bool looks_like_text(std::string_view text);

// Unicode Alphabetic, or a number (general categories Nd, Nl, No).
bool is_alphanumeric_cp(char32_t cp);

}  // namespace corvel::office
