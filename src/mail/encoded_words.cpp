/*
 * Decodes header values to UTF-8. word_at recognises one encoded word at a position and decodes
 * its B or Q text to raw bytes. decode_header_words scans left to right and keeps two buffers: a
 * run of bytes from consecutive words of one charset, and a gap of literal text. A run is
 * converted only when a different charset or non-space text ends it; a gap goes through
 * plain_text. Once the scan ends, line breaks and NULs are removed, tabs become spaces, and the
 * result is trimmed.
 */
#include "mail/encoded_words.h"

#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/encoding.h"
#include "base/unicode.h"
#include "mail/charset.h"

namespace corvel {

namespace {

// Returns -1 for a non-hex character, so decode_q can test both digits before it consumes either
// one.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// An '=' without two hex digits after it is kept as it stands. For example, "caf=C3=A9_x" gives
// "caf", the bytes 0xC3 0xA9, a space and "x".
std::string decode_q(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out.push_back(' ');
        } else if (c == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The bytes are still in the word's charset; they are converted only after adjacent words are
// joined.
struct Word {
    std::string charset;  // lower case, language suffix removed
    std::string bytes;
    std::size_t end = 0;  // past the closing "?="
};

// An encoded word starting at `at` ("=?charset?B?text?="), if one does.
std::optional<Word> word_at(std::string_view raw, std::size_t at) {
    if (raw.substr(at, 2) != "=?") return std::nullopt;
    const std::size_t q1 = raw.find('?', at + 2);
    // q1 is the '?' that ends the charset. The encoding letter sits at q1+1 and must be followed
    // by '?'. For "=?utf-8?Q?caf=C3=A9?=", q1 is 7, the letter is 'Q' and the text starts at 10.
    if (q1 == std::string_view::npos || q1 + 2 >= raw.size() || raw[q1 + 2] != '?')
        return std::nullopt;
    const char encoding = raw[q1 + 1];
    const std::size_t end = raw.find("?=", q1 + 3);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view text = raw.substr(q1 + 3, end - (q1 + 3));
    // Encoded words hold no white space; a "?=" further on belongs to
    // something else.
    if (text.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
    Word word;
    // A language suffix is cut, so "UTF-8*en" gives the charset "utf-8".
    word.charset = ascii_lower(raw.substr(at + 2, q1 - (at + 2)));
    if (const std::size_t star = word.charset.find('*'); star != std::string::npos)
        word.charset.resize(star);
    // An unknown encoding letter rejects the whole word, so its characters are then read as
    // literal text.
    if (encoding == 'B' || encoding == 'b') {
        word.bytes = decode_base64_lenient(text);
    } else if (encoding == 'Q' || encoding == 'q') {
        word.bytes = decode_q(text);
    } else {
        return std::nullopt;
    }
    word.end = end + 2;
    return word;
}

// Valid UTF-8 is kept as it is; anything else goes to sniff_and_decode, which picks the encoding.
std::string plain_text(std::string_view bytes) {
    if (is_valid_utf8(as_bytes(bytes))) return std::string(bytes);
    return sniff_and_decode(as_bytes(bytes)).text;
}

// When convert_charset gives no value for this charset, the bytes are treated like literal text.
std::string converted(const std::string& charset, std::string_view bytes) {
    if (auto text = convert_charset(as_bytes(bytes), charset)) return std::move(*text);
    return plain_text(bytes);
}

}  // namespace

std::string decode_header_words(std::string_view raw) {
    std::string out;
    std::string run_charset;  // a run of adjacent encoded words of one charset
    std::string run_bytes;
    bool in_run = false;
    std::string gap;  // literal text, or the white space after a word
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // run_charset is left as it was; in_run alone says whether a run is open.
    auto flush_run = [&] {
        if (in_run) out += converted(run_charset, run_bytes);
        run_bytes.clear();
        in_run = false;
    };
    std::size_t i = 0;
    while (i < raw.size()) {
        if (auto word = word_at(raw, i)) {
            if (in_run && word->charset == run_charset) {
                run_bytes += word->bytes;  // the space between them is not text
            } else {
                // White space between words of different charsets is dropped too: the gap is only
                // output when no run was open.
                if (in_run) {
                    flush_run();
                } else {
                    out += plain_text(gap);
                }
                run_charset = std::move(word->charset);
                run_bytes = std::move(word->bytes);
                in_run = true;
            }
            gap.clear();
            i = word->end;
            continue;
        }
        // While a run is open, the gap holds white space only. For "=?x?Q?a?= b", the space waits
        // in the gap, 'b' flushes "a", the space is written, and "b" starts a new gap.
        const char c = raw[i++];
        if (in_run && !is_space(c)) {
            flush_run();
            out += gap;
            gap.clear();
        }
        gap.push_back(c);
    }
    // The trailing literal text is decoded last, after the final run.
    flush_run();
    out += plain_text(gap);
    // Unfold: line breaks of a folded header are not part of its text.
    std::string unfolded;
    unfolded.reserve(out.size());
    // Line breaks are removed, not turned into spaces, because a folded line already begins with
    // white space.
    for (char c : out) {
        if (c == '\0') continue;
        if (c == '\r' || c == '\n') continue;
        unfolded.push_back(c == '\t' ? ' ' : c);
    }
    return std::string(trim_unicode(unfolded));
}

}  // namespace corvel
