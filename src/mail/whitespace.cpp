/*
 * Collapses white space in one pass: ASCII bytes are judged directly, while other sequences are
 * decoded only to test for white space and are then copied as their original bytes.
 */
#include "mail/whitespace.h"

#include "base/encoding.h"
#include "base/unicode.h"

namespace corvel {

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Most text is ASCII: its white space is six bytes, and a byte is
        // copied without decoding it.
        if (const auto byte = static_cast<unsigned char>(text[pos]); byte < 0x80) {
            ++pos;
            if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) {
                // A space is owed only once output exists, which trims the start; it is written
                // before the next kept character, so a trailing run never appears.
                pending_space = !out.empty();
                continue;
            }
            if (pending_space) {
                out.push_back(' ');
                pending_space = false;
            }
            out.push_back(static_cast<char>(byte));
            continue;
        }
        const std::size_t start = pos;
        char32_t cp = next_code_point(text, pos);
        if (is_unicode_white_space(cp)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            pending_space = false;
        }
        out.append(text.substr(start, pos - start));
    }
    return out;
}

}  // namespace corvel
