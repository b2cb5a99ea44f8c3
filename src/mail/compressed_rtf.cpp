#include "mail/compressed_rtf.h"

#include <array>
#include <string_view>

#include "mail/text_decode.h"

namespace corvel {

namespace {

std::uint32_t read_le32(Bytes b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The dictionary every LZFu stream starts from.
constexpr std::string_view kInitialDictionary =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern "
    "\\fscript \\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0"
    "\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
static_assert(kInitialDictionary.size() == 207);

constexpr std::size_t kDictionarySize = 4096;

}  // namespace

std::optional<CompressedRtfHeader> parse_compressed_rtf_header(Bytes stream) {
    if (stream.size() < kRtfHeaderSize) return std::nullopt;
    CompressedRtfHeader h;
    h.compressed_size = read_le32(stream, 0);
    h.raw_size = read_le32(stream, 4);
    h.compression_type = read_le32(stream, 8);
    h.crc = read_le32(stream, 12);
    return h;
}

std::vector<std::uint8_t> lzfu_decompress(Bytes data, std::uint32_t raw_size) {
    std::array<std::uint8_t, kDictionarySize> dict{};
    std::copy(kInitialDictionary.begin(), kInitialDictionary.end(), dict.begin());
    std::size_t write_pos = kInitialDictionary.size();

    std::vector<std::uint8_t> out;
    // Each input byte yields at most 17/2 output bytes; never trust raw_size
    // for the reservation, it may be a lie.
    out.reserve(std::min<std::size_t>(raw_size, data.size() * 9 + 16));
    std::size_t in = 0;
    auto put = [&](std::uint8_t b) {
        out.push_back(b);
        dict[write_pos] = b;
        write_pos = (write_pos + 1) % kDictionarySize;
    };

    while (in < data.size() && out.size() < raw_size) {
        const std::uint8_t control = data[in++];
        for (int bit = 0; bit < 8 && out.size() < raw_size; ++bit) {
            if (in >= data.size()) return out;
            if ((control & (1u << bit)) == 0) {
                put(data[in++]);
                continue;
            }
            if (in + 1 >= data.size()) return out;
            const unsigned token = (static_cast<unsigned>(data[in]) << 8) | data[in + 1];
            in += 2;
            const std::size_t offset = token >> 4;
            const std::size_t length = (token & 0x0F) + 2;
            // A reference to the current write position marks the end.
            if (offset == write_pos) return out;
            for (std::size_t i = 0; i < length && out.size() < raw_size; ++i) {
                put(dict[(offset + i) % kDictionarySize]);
            }
        }
    }
    return out;
}

std::optional<std::string> rtf_from_compressed_stream(Bytes stream) {
    auto header = parse_compressed_rtf_header(stream);
    if (!header) return std::nullopt;
    Bytes body = stream.subspan(kRtfHeaderSize);
    std::string text;
    if (header->compression_type == kRtfCompressed) {
        // The data runs to the end marker; the declared compressed size is
        // not needed to find it and is not trusted.
        // RTF is 7-bit text; stray 8-bit bytes are left for the RTF reader,
        // which reads them in the document's code page.
        std::vector<std::uint8_t> raw = lzfu_decompress(body, header->raw_size);
        text.assign(raw.begin(), raw.end());
    } else if (header->compression_type == kRtfUncompressed) {
        if (is_valid_utf8(body)) {
            text.assign(reinterpret_cast<const char*>(body.data()), body.size());
        } else {
            text = decode_utf16le_text(body);
        }
    } else {
        return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace corvel
