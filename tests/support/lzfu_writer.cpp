/*
 * Builds compressed-RTF streams for test fixtures. lzfu_compress runs a greedy LZ pass over a
 * 4096-byte ring dictionary that starts preloaded with a fixed RTF prefix. It emits groups of one
 * control byte followed by up to eight tokens, each either a literal byte or a two-byte reference,
 * and ends with a reference to the current write position. It then prepends four little-endian
 * header words. mela_stream puts the same header shape, with a different magic word, in front of
 * an uncompressed payload.
 */
#include "lzfu_writer.h"

#include <array>
#include <string>

namespace corvel::testing {

namespace {

constexpr std::string_view kDictionary =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern "
    "\\fscript \\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0"
    "\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";

// Writes v as four bytes, least significant first.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Length of the match a reference at `offset` would produce at input `i`,
// copying byte by byte exactly as the decoder does (overlaps included).
std::size_t match_length(std::array<std::uint8_t, 4096> dict, std::size_t write_pos,
                         std::size_t offset, std::string_view raw, std::size_t i) {
    // dict is a copy, so the writes below only simulate the decoder. A source that overlaps
    // write_pos can match a run longer than its distance: with offset write_pos - 1 after an "a",
    // the input "aaaa" matches 4 bytes.
    std::size_t n = 0;
    // The cap of 17 is set by the 4-bit length field, which stores the length minus 2 (0 to 15).
    while (n < 17 && i + n < raw.size()) {
        const std::uint8_t b = dict[(offset + n) % 4096];
        if (b != static_cast<std::uint8_t>(raw[i + n])) break;
        dict[(write_pos + n) % 4096] = b;
        ++n;
    }
    return n;
}

}  // namespace

std::vector<std::uint8_t> lzfu_compress(std::string_view raw) {
    std::array<std::uint8_t, 4096> dict{};
    // The ring starts with the fixed prefix in place, and output begins right after it, so the
    // first references can point into that prefix.
    std::copy(kDictionary.begin(), kDictionary.end(), dict.begin());
    std::size_t write_pos = kDictionary.size();

    std::vector<std::uint8_t> data;
    std::size_t control_at = 0;
    // Starting at 8 makes the first token reserve a control byte.
    int bit = 8;
    // A new zero control byte is pushed before every eighth token, and a reference sets its bit,
    // lowest bit first. A literal leaves its bit at 0.
    auto next_bit = [&](bool reference) {
        if (bit == 8) {
            control_at = data.size();
            data.push_back(0);
            bit = 0;
        }
        if (reference) data[control_at] |= static_cast<std::uint8_t>(1u << bit);
        ++bit;
    };
    std::size_t i = 0;
    while (i < raw.size()) {
        std::size_t best_len = 0, best_off = 0;
        for (std::size_t off = 0; off < 4096; ++off) {
            // A source at write_pos itself is skipped, because that form is kept for the end
            // marker.
            if (off == write_pos || dict[off] != static_cast<std::uint8_t>(raw[i])) continue;
            std::size_t len = match_length(dict, write_pos, off, raw, i);
            if (len > best_len) {
                best_len = len;
                best_off = off;
            }
        }
        // A one-byte match cannot be encoded, since lengths below 2 have no code, so that byte
        // goes out as a literal.
        if (best_len >= 2) {
            next_bit(true);
            // The 12-bit offset goes in the high bits and length - 2 in the low nibble, sent
            // big-endian: offset 0x0A5 with length 5 gives 0x0A53, which becomes the bytes 0x0A
            // and 0x53.
            const unsigned token = static_cast<unsigned>((best_off << 4) | (best_len - 2));
            data.push_back(static_cast<std::uint8_t>(token >> 8));
            data.push_back(static_cast<std::uint8_t>(token));
            // The copy is replayed byte by byte so that the ring stays equal to the decoder's,
            // overlaps included.
            for (std::size_t k = 0; k < best_len; ++k) {
                dict[write_pos] = dict[(best_off + k) % 4096];
                write_pos = (write_pos + 1) % 4096;
            }
            i += best_len;
        } else {
            next_bit(false);
            data.push_back(static_cast<std::uint8_t>(raw[i]));
            dict[write_pos] = static_cast<std::uint8_t>(raw[i]);
            write_pos = (write_pos + 1) % 4096;
            ++i;
        }
    }
    // End marker: a reference to the current write position.
    next_bit(true);
    // The offset is write_pos and the length nibble is 0.
    data.push_back(static_cast<std::uint8_t>(write_pos >> 4));
    data.push_back(static_cast<std::uint8_t>((write_pos & 0x0F) << 4));

    std::vector<std::uint8_t> out;
    // The first word is the size of the token data plus 12, the three header words after it. The
    // second is the uncompressed length, and the CRC word is 0.
    put32(out, static_cast<std::uint32_t>(data.size() + 12));
    put32(out, static_cast<std::uint32_t>(raw.size()));
    put32(out, 0x75465A4C);
    put32(out, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// This has the same header layout as lzfu_compress, with payload.size() as both the stored and the
// raw size.
std::vector<std::uint8_t> mela_stream(const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> out;
    put32(out, static_cast<std::uint32_t>(payload.size() + 12));
    put32(out, static_cast<std::uint32_t>(payload.size()));
    put32(out, 0x414C454D);
    put32(out, 0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace corvel::testing
