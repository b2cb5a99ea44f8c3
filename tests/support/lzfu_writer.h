// A greedy LZFu compressor for test fixtures (the reader's counterpart), so
// compressed-RTF bodies with real dictionary references can be built.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvel::testing {

// The whole property stream: 16-byte header ("LZFu", sizes, CRC 0) + data.
std::vector<std::uint8_t> lzfu_compress(std::string_view raw);

// An uncompressed ("MELA") compressed-RTF stream around `payload`.
std::vector<std::uint8_t> mela_stream(const std::vector<std::uint8_t>& payload);

}  // namespace corvel::testing
