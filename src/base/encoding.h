// Byte-to-UTF-8 decoders with the WHATWG Encoding Standard's behaviour
// (UTF-8, UTF-16LE, UTF-16BE, windows-1252; errors become U+FFFD).
// Written here because the exact replacement rules matter for what readers
// emit, and the table for windows-1252 is only 32 entries.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvel {

using Bytes = std::span<const std::uint8_t>;

inline Bytes as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void append_utf8(std::string& out, char32_t cp);

// WHATWG UTF-8 decode without BOM handling: each maximal ill-formed
// subsequence becomes one U+FFFD.
std::string decode_utf8_lossy(Bytes bytes);
bool is_valid_utf8(Bytes bytes);

std::string decode_windows1252(Bytes bytes);

// Unpaired surrogates and a trailing odd byte each become U+FFFD.
std::string decode_utf16le(Bytes bytes);
std::string decode_utf16be(Bytes bytes);

// Decode one code point of well-formed UTF-8 at `pos`, advancing it; returns
// U+FFFD and advances one byte on malformed input.
char32_t next_code_point(std::string_view text, std::size_t& pos);

}  // namespace corvel
