/*
 * Decodes standard-alphabet base64 in two ways. The strict decoder works in four-character groups
 * and checks where padding sits and that the trailing bits are canonical. The lenient decoder
 * keeps a running bit accumulator and skips anything outside the alphabet. Both use the sextet
 * lookup.
 */
#include "base/base64.h"

namespace corvel {

namespace {

// The value 0..63 of one alphabet character, or -1 for anything else, '=' included.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // Empty text passes this check and decodes to an empty vector.
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int padding = 0;
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            int v;
            if (c == '=') {
                // Padding only at the end of the last group, at most two.
                if (!last || j < 2) return std::nullopt;
                ++padding;
                v = 0;
            } else {
                if (padding > 0) return std::nullopt;
                v = sextet(c);
                if (v < 0) return std::nullopt;
            }
            // Four sextets fill the low 24 bits; e.g. "TWE=" gives 19, 22, 4, 0, so the group's
            // bytes are 0x4D, 0x61, 0x00 and the output is "Ma".
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        // Canonical encodings only: the bits under the padding must be zero.
        if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

std::string decode_base64_lenient(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = sextet(c);
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        // Once eight bits are pending, the top eight become a byte; older bits are masked off, and
        // fewer than eight left at the end are dropped.
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

}  // namespace corvel
