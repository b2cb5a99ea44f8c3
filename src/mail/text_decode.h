// Turning byte buffers of unknown encoding into UTF-8 text, the way the .msg
// reader needs it for HTML bodies and binary properties.
//
// Hand-written rather than delegated to a detection library: the order of the
// guesses (BOMs, UTF-8, UTF-16 heuristics, windows-1252, a printable-ASCII
// salvage) decides which body a message gets, so it is fixed here step by step.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace corvel {

enum class TextEncoding { utf8, utf16le, utf16be, windows1252 };

struct DecodedText {
    std::string text;
    bool had_errors = false;  // some input became U+FFFD
};

// Decodes with replacement and drops one leading byte-order mark belonging to
// `encoding` (as a WHATWG decoder does when asked to remove it).
DecodedText decode_with_bom_removal(TextEncoding encoding, Bytes bytes);

// UTF-16LE with a leading BOM dropped and malformed units as U+FFFD.
inline std::string decode_utf16le_text(Bytes bytes) {
    return decode_with_bom_removal(TextEncoding::utf16le, bytes).text;
}

// Removes U+0000 characters at both ends only (inner NULs stay).
std::string_view strip_outer_nuls(std::string_view text);

// The bytes that are LF, CR or in 0x20..0x7E, in order.
std::string keep_printable_ascii(Bytes bytes);

// Best-effort text from bytes of unknown encoding; absent when nothing
// plausible is found (an empty buffer, only NULs, short binary noise).
std::optional<std::string> decode_text_bytes(Bytes bytes);

}  // namespace corvel
