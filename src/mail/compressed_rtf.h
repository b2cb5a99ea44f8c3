// Compressed RTF bodies (the LZFu scheme of Outlook's PR_RTF_COMPRESSED and
// its uncompressed "MELA" variant).
//
// Hand-written: the format is a tiny LZ77 variant with a fixed 207-byte
// initial dictionary; no packaged library offers it. Every read is bounded by
// the input and every write by the declared raw size, so a stream that lies
// about its sizes or references bytes never written cannot step outside
// either buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"

namespace corvel {

inline constexpr std::uint32_t kRtfCompressed = 0x75465A4C;    // "LZFu"
inline constexpr std::uint32_t kRtfUncompressed = 0x414C454D;  // "MELA"
inline constexpr std::size_t kRtfHeaderSize = 16;

struct CompressedRtfHeader {
    std::uint32_t compressed_size = 0;  // bytes after this field
    std::uint32_t raw_size = 0;
    std::uint32_t compression_type = 0;
    std::uint32_t crc = 0;
};

std::optional<CompressedRtfHeader> parse_compressed_rtf_header(Bytes stream);

// Decompresses LZFu data (the bytes after the 16-byte header), producing at
// most `raw_size` bytes. Stops at the end marker, at the end of the input, or
// when the output is full; never fails.
std::vector<std::uint8_t> lzfu_decompress(Bytes data, std::uint32_t raw_size);

// The RTF text held by a compressed-RTF property stream, or absent when the
// stream is too short, of an unknown type, or empty. Decompressed bytes are
// returned as they are (rtf_to_text reads non-UTF-8 input in the document's
// code page).
std::optional<std::string> rtf_from_compressed_stream(Bytes stream);

}  // namespace corvel
