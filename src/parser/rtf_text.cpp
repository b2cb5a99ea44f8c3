/*
 * Reduces RTF to plain text by walking it as UTF-8 code points. A stack of per-group flags marks
 * groups that open with a non-text destination, and text is dropped while any enclosing group is
 * marked. Control words are discarded, except par, line and tab, which become newlines. Each \'hh
 * escape becomes one code point, and finally carriage returns are removed and collapse_whitespace
 * runs.
 */
#include "parser/rtf_text.h"

#include <unicode/uchar.h>

#include <array>
#include <vector>

#include "parser/whitespace.h"
#include "base/encoding.h"

namespace corvel {

namespace {

// Below 0x80 only ASCII letters count, so digits, '-' and spaces end a control word.
bool is_alphabetic(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC);
}

bool is_ascii_digit(char32_t cp) { return cp >= '0' && cp <= '9'; }

// The -1 result makes a malformed \' escape emit nothing.
int hex_value(char32_t cp) {
    if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
    if (cp >= 'a' && cp <= 'f') return static_cast<int>(cp - 'a' + 10);
    if (cp >= 'A' && cp <= 'F') return static_cast<int>(cp - 'A' + 10);
    return -1;
}

// Groups whose first control word names one of these hold no body text.
bool is_skipped_destination(std::string_view word) {
    static constexpr std::array<std::string_view, 8> kSkipped = {
        "fonttbl", "colortbl", "stylesheet", "info", "pict", "filetbl", "shppict", "datastore"};
    for (std::string_view s : kSkipped) {
        if (word == s) return true;
    }
    return false;
}

// Cursor over the code points of a UTF-8 text; malformed bytes read as U+FFFD.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}
    bool done() const { return pos_ >= text_.size(); }
    char32_t peek() const {
        std::size_t probe = pos_;
        return next_code_point(text_, probe);
    }
    char32_t next() { return next_code_point(text_, pos_); }
    std::size_t position() const { return pos_; }
    void reset(std::size_t pos) { pos_ = pos; }

    // Reads a run of alphabetic characters.
    std::string read_word() {
        std::string word;
        while (!done()) {
            std::size_t probe = pos_;
            char32_t cp = next_code_point(text_, probe);
            if (!is_alphabetic(cp)) break;
            append_utf8(word, cp);
            pos_ = probe;
        }
        return word;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string rtf_to_text(std::string_view rtf) {
    std::string out;
    out.reserve(rtf.size() / 2);
    long depth = 0;
    std::vector<bool> skipped;  // one flag per open group
    // This counts the true flags, so emit needs only one test. For "{\fonttbl{\f0 Arial;}}" the
    // inner group is unflagged, but the count stays 1 and "Arial;" is dropped.
    std::size_t skipped_count = 0;
    auto emit = [&](char32_t cp) {
        if (skipped_count == 0) append_utf8(out, cp);
    };

    Cursor in(rtf);
    while (!in.done()) {
        char32_t c = in.next();
        if (c == '{') {
            ++depth;
            bool skip = false;
            // Resetting to the mark lets the main loop still read the control word and its
            // parameter in the usual way.
            if (!in.done() && in.peek() == '\\') {
                // Look ahead at the group's first control word without consuming it.
                const std::size_t mark = in.position();
                in.next();
                skip = is_skipped_destination(in.read_word());
                in.reset(mark);
            }
            skipped.push_back(skip);
            if (skip) ++skipped_count;
            continue;
        }
        if (c == '}') {
            --depth;
            // An unmatched '}' pops nothing, but depth still drops and can go below zero.
            if (!skipped.empty()) {
                if (skipped.back()) --skipped_count;
                skipped.pop_back();
            }
            continue;
        }
        if (c == '\\') {
            if (!in.done() && in.peek() == '\'') {
                in.next();
                // An escape cut short at the end of input ends the whole conversion.
                if (in.done()) break;
                const int high = hex_value(in.next());
                if (in.done()) break;
                const int low = hex_value(in.next());
                // The byte value becomes the code point directly, not through a code page: \'e9
                // gives 14*16+9 = 233, which is U+00E9.
                if (high >= 0 && low >= 0) emit(static_cast<char32_t>(high * 16 + low));
                continue;
            }
            const std::string word = in.read_word();
            // This skips a numeric parameter such as the 24 in \fs24 or the -360 in \li-360.
            if (!in.done() && (is_ascii_digit(in.peek()) || in.peek() == '-')) {
                while (!in.done() && (is_ascii_digit(in.peek()) || in.peek() == '-')) in.next();
            }
            // Only one space after a control word is its delimiter; any further spaces are text.
            if (!in.done() && in.peek() == ' ') in.next();
            if (word == "par" || word == "line" || word == "tab") emit('\n');
            // Any other character after an empty word is left for the main
            // loop, so \{ \} \\ and symbols like \* are handled as plain input.
            continue;
        }
        // Characters outside every group, with depth at 0 or below, are dropped.
        if (depth >= 1) emit(c);
    }

    // Raw CR bytes in the source were emitted as text, so they are removed here.
    std::string without_cr;
    without_cr.reserve(out.size());
    for (char ch : out) {
        if (ch != '\r') without_cr.push_back(ch);
    }
    return collapse_whitespace(without_cr);
}

}  // namespace corvel
