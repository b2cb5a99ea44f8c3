/*
 * Character classification, trimming, lower-casing and counting on UTF-8 text. ASCII is decided
 * inline and other code points go to ICU properties. Trimming walks code points from either end
 * with next_code_point, and lower-casing goes through an ICU case map only when some byte is 0x80
 * or above.
 */
#include "base/unicode.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <memory>

#include "base/encoding.h"

namespace corvel {

bool is_unicode_white_space(char32_t cp) {
    // Tab through carriage return plus space are ASCII's White_Space characters.
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

bool is_hidden_or_control(char32_t cp) {
    // C0 controls and DEL are hidden; the rest of ASCII is not.
    if (cp < 0x20 || cp == 0x7F) return true;
    if (cp < 0x80) return false;
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
            return true;
        default:
            return false;
    }
}

namespace {
// Decodes the code point that ends just before `end`; returns its start.
std::size_t previous_start(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    int back = 0;
    // Steps back over at most three continuation bytes (10xxxxxx), the most a four-byte sequence
    // has; the caller checks that decoding from here ends exactly at end.
    while (start > 0 && back < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
        ++back;
    }
    return start;
}
}  // namespace

std::string_view trim_unicode_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        char32_t cp = next_code_point(text, next);
        if (!is_unicode_white_space(cp)) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_unicode_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = previous_start(text, end);
        std::size_t probe = start;
        char32_t cp = next_code_point(text, probe);
        // When decoding from start does not land exactly on end, the bytes there are not one
        // well-formed code point, so trimming stops and keeps them.
        if (probe != end || !is_unicode_white_space(cp)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) {
    return trim_unicode_end(trim_unicode_start(text));
}

std::string to_lower_unicode(std::string_view text) {
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) return ascii_lower(text);

    // ICU works on the text after decode_utf8_lossy, so every failure below returns that text
    // unlowered.
    std::string input = decode_utf8_lossy(as_bytes(text));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                             &ucasemap_close);
    if (U_FAILURE(status)) return input;
    // Lower-casing can lengthen text, as İ shows; 16 spare bytes cover small growth, and on
    // overflow ICU reports the needed length n, so the second attempt uses n+1 bytes.
    std::string out(input.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                         input.data(), static_cast<int32_t>(input.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return input;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return input;
}

std::size_t count_chars(std::string_view utf8) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        next_code_point(utf8, pos);
        ++count;
    }
    return count;
}

std::string truncate_chars(std::string_view utf8, std::size_t n) {
    std::size_t pos = 0;
    // Stops at n characters or the text's end, e.g. n = 2 on "aéb" keeps "aé", three bytes.
    for (std::size_t i = 0; i < n && pos < utf8.size(); ++i) next_code_point(utf8, pos);
    return std::string(utf8.substr(0, pos));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace corvel
