/*
 * Converts bytes in UTF-8, UTF-16 and windows-1252 to UTF-8 text, replacing what cannot be decoded
 * with U+FFFD. decode_one is the single UTF-8 step behind decode_utf8_lossy, is_valid_utf8 and
 * next_code_point, so all three agree on what is ill-formed. append_utf8 is the one encoder that
 * every decoder writes through.
 */
#include "base/encoding.h"

namespace corvel {

void append_utf8(std::string& out, char32_t cp) {
    // Values above U+10FFFF and surrogates are replaced, so the output is always well-formed
    // UTF-8.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // Two bytes cover U+0080..U+07FF: U+00E9 gives 0xC0|3 = C3 and 0x80|0x29 = A9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// One step of the WHATWG UTF-8 decoder. Returns the code point (or U+FFFD)
// and the number of bytes consumed; an invalid byte after a valid lead is not
// consumed, so it starts the next sequence.
char32_t decode_one(const std::uint8_t* p, std::size_t n, std::size_t& used) {
    std::uint8_t b = p[0];
    used = 1;
    if (b < 0x80) return b;
    int needed;
    char32_t cp;
    // These bounds apply to the first continuation byte only. E0 needs A0 or more and F0 needs 90
    // or more, which refuses overlong forms. ED stops at 9F to refuse surrogates, and F4 stops at
    // 8F to stay below U+110000.
    std::uint8_t lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
    } else {
        // C0, C1, F5..FF and lone continuation bytes cannot lead a sequence; one byte is consumed.
        return 0xFFFD;
    }
    for (int i = 1; i <= needed; ++i) {
        // A sequence cut off by the end of input returns with used covering the bytes already
        // accepted.
        if (static_cast<std::size_t>(i) >= n) return 0xFFFD;
        std::uint8_t c = p[i];
        if (c < lower || c > upper) return 0xFFFD;
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (c & 0x3F);
        // used grows only after a byte is accepted, so on failure it spans the maximal ill-formed
        // prefix. For example, E2 82 41 returns U+FFFD with used 2, and 41 is then read as ASCII.
        used = static_cast<std::size_t>(i) + 1;
    }
    return cp;
}

}  // namespace

std::string decode_utf8_lossy(Bytes bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Runs of ASCII are copied whole.
        if (bytes[i] < 0x80) {
            std::size_t end = i + 1;
            while (end < bytes.size() && bytes[end] < 0x80) ++end;
            out.append(reinterpret_cast<const char*>(bytes.data() + i), end - i);
            i = end;
            continue;
        }
        std::size_t used = 0;
        char32_t cp = decode_one(bytes.data() + i, bytes.size() - i, used);
        // A U+FFFD result with used 3 and lead byte EF is the input's own EF BF BD, which is
        // copied as is; any other U+FFFD is an error. Well-formed sequences are copied as their
        // original bytes.
        if (cp == 0xFFFD && !(used == 3 && bytes[i] == 0xEF)) {
            append_utf8(out, 0xFFFD);
        } else {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), used);
        }
        i += used;
    }
    return out;
}

bool is_valid_utf8(Bytes bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t used = 0;
        char32_t cp = decode_one(bytes.data() + i, bytes.size() - i, used);
        // A literal U+FFFD in the input counts as valid.
        if (cp == 0xFFFD && !(used == 3 && bytes[i] == 0xEF)) return false;
        i += used;
    }
    return true;
}

// pos must be below text.size(), because decode_one reads the byte at pos unconditionally; pos
// then advances by the bytes decode_one consumed.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    std::size_t used = 0;
    char32_t cp = decode_one(reinterpret_cast<const std::uint8_t*>(text.data()) + pos,
                             text.size() - pos, used);
    pos += used;
    return cp;
}

std::string decode_windows1252(Bytes bytes) {
    // 0x80..0x9F per the WHATWG index; the five undefined slots map to the C1
    // control of the same value, as the index does.
    static constexpr char16_t high[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) {
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else if (b < 0xA0) {
            append_utf8(out, high[b - 0x80]);
        } else {
            // Bytes A0..FF equal the code points U+00A0..U+00FF.
            append_utf8(out, b);
        }
    }
    return out;
}

namespace {
std::string decode_utf16(Bytes bytes, bool little_endian) {
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](std::size_t i) -> char16_t {
        return little_endian ? static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8))
                             : static_cast<char16_t>((bytes[i] << 8) | bytes[i + 1]);
    };
    std::size_t i = 0;
    // Rounded down to an even count so unit(i) never reads past the end; an odd trailing byte is
    // handled after the loop.
    const std::size_t n = bytes.size() & ~std::size_t{1};
    while (i < n) {
        char16_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i < n) {
                char16_t v = unit(i);
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    i += 2;
                    // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                    append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (v - 0xDC00));
                    continue;
                }
            }
            // A high surrogate with no low one after it is replaced alone; the next unit is not
            // consumed and is decoded on its own.
            append_utf8(out, 0xFFFD);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    if (bytes.size() % 2 != 0) append_utf8(out, 0xFFFD);
    return out;
}
}  // namespace

std::string decode_utf16le(Bytes bytes) { return decode_utf16(bytes, true); }
std::string decode_utf16be(Bytes bytes) { return decode_utf16(bytes, false); }

}  // namespace corvel
