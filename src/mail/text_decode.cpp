/*
 * Turns a byte buffer of unknown encoding into UTF-8 through guesses in a fixed order: UTF-8 with
 * or without its BOM, UTF-16 named by a BOM, UTF-16LE spotted by zero high bytes, a decode chosen
 * by BOM or as windows-1252, and last a printable-ASCII salvage. decode_with_bom_removal serves
 * every later guess and also reports whether any input was replaced, which decides between its
 * text and the salvage. NUL padding is trimmed from each candidate before its emptiness is judged.
 */
#include "mail/text_decode.h"

namespace corvel {

namespace {

bool starts_with(Bytes bytes, std::initializer_list<std::uint8_t> prefix) {
    if (bytes.size() < prefix.size()) return false;
    std::size_t i = 0;
    for (std::uint8_t b : prefix) {
        if (bytes[i++] != b) return false;
    }
    return true;
}

// True when a UTF-16 decode of `bytes` has to substitute U+FFFD somewhere:
// an unpaired surrogate or a trailing odd byte.
bool utf16_has_errors(Bytes bytes, bool little_endian) {
    // An odd length leaves one byte that cannot form a 16-bit unit.
    if (bytes.size() % 2 != 0) return true;
    auto unit = [&](std::size_t i) -> unsigned {
        return little_endian ? (bytes[i] | (bytes[i + 1] << 8)) : ((bytes[i] << 8) | bytes[i + 1]);
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        unsigned u = unit(i);
        // A high surrogate counts as paired only when the next unit exists and is a low surrogate;
        // the pair is then skipped as one character.
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 2 < bytes.size()) {
                unsigned v = unit(i + 2);
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    i += 2;
                    continue;
                }
            }
            return true;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) return true;
    }
    return false;
}

bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

bool looks_like_html(std::string_view text) {
    return contains(text, "<html") || contains(text, "<body");
}

// Maps empty to absent so each guess below can fall through to the next with a single if.
std::optional<std::string> non_empty(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

}  // namespace

DecodedText decode_with_bom_removal(TextEncoding encoding, Bytes bytes) {
    DecodedText out;
    switch (encoding) {
        case TextEncoding::utf8:
            if (starts_with(bytes, {0xEF, 0xBB, 0xBF})) bytes = bytes.subspan(3);
            out.had_errors = !is_valid_utf8(bytes);
            out.text = decode_utf8_lossy(bytes);
            break;
        case TextEncoding::utf16le:
            if (starts_with(bytes, {0xFF, 0xFE})) bytes = bytes.subspan(2);
            out.had_errors = utf16_has_errors(bytes, true);
            out.text = decode_utf16le(bytes);
            break;
        case TextEncoding::utf16be:
            if (starts_with(bytes, {0xFE, 0xFF})) bytes = bytes.subspan(2);
            out.had_errors = utf16_has_errors(bytes, false);
            out.text = decode_utf16be(bytes);
            break;
        case TextEncoding::windows1252:
            // Every byte maps to a character in the WHATWG table.
            out.text = decode_windows1252(bytes);
            break;
    }
    return out;
}

std::string_view strip_outer_nuls(std::string_view text) {
    // Example: "\0ab\0\0" gives "ab"; an empty or all-NUL input gives an empty view.
    std::size_t begin = text.find_first_not_of('\0');
    if (begin == std::string_view::npos) return {};
    std::size_t end = text.find_last_not_of('\0');
    return text.substr(begin, end - begin + 1);
}

std::string keep_printable_ascii(Bytes bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        if (b == '\n' || b == '\r' || (b >= 0x20 && b <= 0x7E)) out.push_back(static_cast<char>(b));
    }
    return out;
}

std::optional<std::string> decode_text_bytes(Bytes bytes) {
    if (bytes.empty()) return std::nullopt;

    const bool utf8_bom = bytes.size() > 2 && starts_with(bytes, {0xEF, 0xBB, 0xBF});
    if (utf8_bom && is_valid_utf8(bytes.subspan(3))) {
        return std::string(reinterpret_cast<const char*>(bytes.data()) + 3, bytes.size() - 3);
    }
    if (is_valid_utf8(bytes)) {
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // A single byte that is not valid UTF-8 cannot be UTF-16, so it goes straight to windows-1252.
    if (bytes.size() == 1) return decode_windows1252(bytes);

    // The BOM is already cut, so the decoder drops only a second BOM; an empty result falls
    // through to the next guess.
    if (starts_with(bytes, {0xFE, 0xFF})) {
        auto decoded = decode_with_bom_removal(TextEncoding::utf16be, bytes.subspan(2));
        if (auto text = non_empty(strip_outer_nuls(decoded.text))) return text;
    } else if (starts_with(bytes, {0xFF, 0xFE})) {
        auto decoded = decode_with_bom_removal(TextEncoding::utf16le, bytes.subspan(2));
        if (auto text = non_empty(strip_outer_nuls(decoded.text))) return text;
    }

    // UTF-16LE without a BOM: many of the first units have a zero high byte.
    if (bytes.size() % 2 == 0 && bytes.size() > 3) {
        // More than 8 of at most the first 32 units must have a zero high byte, so buffers under
        // 18 bytes never pass; 40 bytes of UTF-16LE ASCII give 20 and are decoded.
        const std::size_t units = std::min<std::size_t>(bytes.size() / 2, 32);
        std::size_t zero_high = 0;
        for (std::size_t i = 0; i < units; ++i) {
            if (bytes[2 * i + 1] == 0) ++zero_high;
        }
        if (zero_high > 8) {
            auto decoded = decode_with_bom_removal(TextEncoding::utf16le, bytes);
            if (auto text = non_empty(strip_outer_nuls(decoded.text))) return text;
        }
    }

    // Without a BOM this is windows-1252, which never reports errors, so any text that is not all
    // NULs is returned at the next check.
    TextEncoding encoding = TextEncoding::windows1252;
    Bytes rest = bytes;
    if (utf8_bom) {
        encoding = TextEncoding::utf8;
        rest = bytes.subspan(3);
    } else if (starts_with(bytes, {0xFF, 0xFE})) {
        encoding = TextEncoding::utf16le;
        rest = bytes.subspan(2);
    } else if (starts_with(bytes, {0xFE, 0xFF})) {
        encoding = TextEncoding::utf16be;
        rest = bytes.subspan(2);
    }
    auto decoded = decode_with_bom_removal(encoding, rest);
    std::string_view text = strip_outer_nuls(decoded.text);
    if (!text.empty() && (!decoded.had_errors || looks_like_html(text))) return std::string(text);

    // The salvage reads the original buffer, BOM bytes included; those are above 0x7E and fall
    // away. Under 21 printable bytes with no HTML marker yields nothing.
    std::string kept = keep_printable_ascii(bytes);
    if (looks_like_html(kept) || kept.size() >= 21) return kept;
    return std::nullopt;
}

}  // namespace corvel
