/*
 * Extracts readable text from RTF in one forward pass. Each character goes through step(), which
 * handles groups, control words and symbols, and text is sent to one of two buffers: the body, or
 * the side text of footnotes, comments and text boxes. Each group gets a copy of its parent's
 * state, so destinations, fonts and flags set inside it end when it closes. Bytes written as \'hh,
 * or raw high bytes when the input is not valid UTF-8, are gathered in runs and decoded with the
 * code page of the current font. A \fromhtml document instead collects its encapsulated HTML and
 * turns it into text at the end. rtf_to_text collapses all white space, while rtf_document_text
 * keeps one paragraph per line.
 */
#include "mail/rtf_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/encoding.h"
#include "base/unicode.h"
#include "mail/codepage.h"
#include "mail/html_text.h"
#include "mail/whitespace.h"

namespace corvel {

namespace {

// Deeper groups share their parent's state: a hostile document cannot make
// the state stack grow with its input.
constexpr std::size_t kMaxGroupDepth = 1024;
// Real documents use \uc0..\uc2; anything larger would only eat text.
constexpr long kMaxUnicodeSkip = 16;

// Where the text of a group goes: to the output, nowhere, into font definitions, or (for
// encapsulated HTML) to the output as HTML source.
enum class Destination : std::uint8_t { text, skip, font_table, html_tag };

// Copied on every '{' and dropped on '}', so a change made inside a group never leaks into its
// parent.
struct GroupState {
    Destination dest = Destination::text;
    bool htmlrtf = false;  // inside \htmlrtf: RTF-only text of an encapsulated body
    // Cleared by the first text or control in the group; \* counts only while it is still set.
    bool first_token = true;
    long uc = 1;  // characters that follow a \uN as its fallback
    int font = -1;
    int font_def = -1;     // font being defined inside the font table
    bool deleted = false;  // \deleted: a tracked deletion, no longer shown
    bool side = false;     // footnote, comment or text box: kept after the body
};

// Ignorable destinations that hold text a reader sees beside the body.
bool is_side_destination(std::string_view word) {
    static constexpr std::string_view kSide[] = {"footnote", "annotation", "shpinst", "shptxt",
                                                 "header",   "headerl",    "headerr", "headerf",
                                                 "footer",   "footerl",    "footerr", "footerf"};
    return std::find(std::begin(kSide), std::end(kSide), word) != std::end(kSide);
}

// Letters and digits of RTF syntax are ASCII only, so the locale-dependent <cctype> functions are
// not used.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex character; the \'hh handler then drops the escape without output.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Destinations whose content is never body text.
bool is_skipped_destination(std::string_view word) {
    static constexpr std::string_view kSkipped[] = {
        "colortbl",     "stylesheet", "info",
        "pict",         "object",     "objdata",
        "filetbl",      "shppict",    "nonshppict",
        "datastore",    "themedata",  "colorschememapping",
        "latentstyles", "listtable",  "listoverridetable",
        "revtbl",       "rsidtbl",    "generator",
        "xmlnstbl",     "fldinst",    "pgdsctbl",
        "mhtmltag",     "private",    "userprops",
        "sp",           "atnid",      "atnauthor",
        "atndate",      "atnref",     "atnparent",
        "shprslt"};
    return std::find(std::begin(kSkipped), std::end(kSkipped), word) != std::end(kSkipped);
}

struct Symbol {
    std::string_view word;
    char32_t cp;
};

// Control words that stand for one character (0 = a break handled below).
constexpr std::array<Symbol, 16> kSymbols = {{{"par", '\n'},
                                              {"line", '\n'},
                                              {"sect", '\n'},
                                              {"page", '\n'},
                                              {"row", '\n'},
                                              {"tab", '\t'},
                                              {"cell", '\t'},
                                              {"nestcell", '\t'},  // cells of a table in a cell
                                              {"nestrow", '\n'},
                                              {"lquote", 0x2018},
                                              {"rquote", 0x2019},
                                              {"ldblquote", 0x201C},
                                              {"rdblquote", 0x201D},
                                              {"bullet", 0x2022},
                                              {"endash", 0x2013},
                                              {"emdash", 0x2014}}};

class RtfReader {
public:
    // Valid UTF-8 input has its raw high bytes read as code points; any other input has them read
    // as bytes in the document's code page.
    explicit RtfReader(std::string_view in) : in_(in), utf8_(is_valid_utf8(as_bytes(in))) {}

    // Set after delegation because a delegating constructor cannot also initialise members;
    // `lines` picks the one-paragraph-per-line output of run().
    explicit RtfReader(std::string_view in, bool lines) : RtfReader(in) { lines_ = lines; }

    // The input view must outlive the call. Bytes still waiting at the end of the input are
    // flushed, so a document that ends inside a run of \'hh escapes keeps them.
    std::string run() {
        stack_.reserve(64);
        while (pos_ < in_.size()) step();
        flush_bytes();
        // Preformatted HTML keeps its spaces, but none at the ends of the
        // body: every text this reader gives is trimmed.
        if (html_) return std::string(trim_unicode(html_to_text(out_)));
        if (!lines_) {
            // Side text comes after the body, separated by a newline, which whitespace collapsing
            // then reduces to a single space.
            if (side_.empty()) return collapse_whitespace(out_);
            return collapse_whitespace(out_ + '\n' + side_);
        }
        std::string text = as_lines(out_);
        const std::string side = as_lines(side_);
        if (!side.empty()) {
            // A blank line separates the body from the notes, and is left out when the body is
            // empty.
            if (!text.empty()) text.append("\n\n");
            text.append(side);
        }
        return text;
    }

private:
    // With no group open, writes go to `outside_`, which emitting() never lets reach the output.
    GroupState& state() { return stack_.empty() ? outside_ : stack_.back(); }

    bool emitting() {
        if (stack_.empty()) return false;  // text outside the outermost group
        const GroupState& s = state();
        // HTML tag destinations are emitted even inside \htmlrtf or \deleted.
        if (s.dest == Destination::html_tag) return true;
        return s.dest == Destination::text && !s.htmlrtf && !s.deleted;
    }

    // Lookup order: the group's font, then \deff, then the document's code page. Example:
    // \ansicpg1251 with font 2 mapped to 1253 decodes under 1253 while \f2 is on, and under 1251
    // when no mapping matches.
    int current_code_page() {
        const int font = state().font >= 0 ? state().font : default_font_;
        if (auto it = fonts_.find(font); it != fonts_.end()) return it->second;
        return ansi_code_page_;
    }

    // The whole run is decoded at once, so a character written as two \'hh escapes in a
    // double-byte code page comes out as one character.
    void flush_bytes() {
        if (bytes_.empty()) return;
        (bytes_side_ ? side_ : out_) += decode_code_page_or_1252(bytes_, bytes_code_page_);
        bytes_.clear();
    }

    void emit(char32_t cp) {
        if (!emitting()) return;
        // Earlier bytes go first, so the output keeps the order of the input.
        flush_bytes();
        append_utf8(state().side ? side_ : out_, cp);
    }

    void emit_byte(std::uint8_t b) {
        if (!emitting()) return;
        const int cp = current_code_page();
        // A change of code page or of target starts a new run; otherwise one run would mix bytes
        // meant for different decodings.
        if (!bytes_.empty() && (cp != bytes_code_page_ || bytes_side_ != state().side)) {
            flush_bytes();
        }
        bytes_side_ = state().side;
        bytes_code_page_ = cp;
        bytes_.push_back(b);
    }

    // A \uN fallback character, \'hh or control word eaten after a \uN.
    bool consume_skip() {
        if (skip_ <= 0) return false;
        --skip_;
        return true;
    }

    void open_group() {
        // A group boundary ends any fallback still pending.
        skip_ = 0;
        // Past 1024 levels only the depth is counted: the deeper groups write into the top state,
        // and what they set stays there until that state's own group closes.
        if (stack_.size() >= kMaxGroupDepth) {
            ++overflow_;
            return;
        }
        GroupState next = state();
        next.first_token = true;
        stack_.push_back(next);
    }

    void close_group() {
        skip_ = 0;
        // Overflowed levels are closed first, so each '}' matches its '{'. A '}' with no open
        // group is ignored.
        if (overflow_ > 0) {
            --overflow_;
        } else if (!stack_.empty()) {
            stack_.pop_back();
        }
    }

    void step() {
        const char c = in_[pos_];
        if (c == '{') {
            ++pos_;
            open_group();
            return;
        }
        if (c == '}') {
            ++pos_;
            close_group();
            return;
        }
        if (c == '\\') {
            ++pos_;
            control();
            return;
        }
        // Also skips NUL, so text with embedded NULs still parses.
        if (c == '\r' || c == '\n' || c == '\0') {  // line breaks of the source mean nothing
            ++pos_;
            return;
        }
        state().first_token = false;
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte < 0x80) {
            ++pos_;
            if (!consume_skip()) emit(static_cast<char32_t>(byte));
            return;
        }
        if (utf8_) {
            // Advances pos_ past the whole sequence; a multi-byte character counts as one fallback
            // character.
            const char32_t cp = next_code_point(in_, pos_);
            if (!consume_skip()) emit(cp);
            return;
        }
        ++pos_;
        if (!consume_skip()) emit_byte(byte);
    }

    // A backslash at the very end of the input is ignored.
    void control() {
        if (pos_ >= in_.size()) return;
        const char c = in_[pos_];
        if (!is_ascii_letter(c)) {
            symbol(c);
            return;
        }
        const std::size_t start = pos_;
        while (pos_ < in_.size() && is_ascii_letter(in_[pos_]) && pos_ - start < 32) ++pos_;
        const std::string_view word = in_.substr(start, pos_ - start);
        bool has_param = false;
        long param = 0;
        bool negative = false;
        // A minus sign counts only when a digit follows; otherwise it is left for step() as text.
        if (pos_ < in_.size() && in_[pos_] == '-' && pos_ + 1 < in_.size() &&
            is_ascii_digit(in_[pos_ + 1])) {
            negative = true;
            ++pos_;
        }
        const std::size_t digits = pos_;
        while (pos_ < in_.size() && is_ascii_digit(in_[pos_])) {
            // Only the first 10 digits count toward the value; any further digits are consumed and
            // ignored.
            if (pos_ - digits < 10) param = param * 10 + (in_[pos_] - '0');
            ++pos_;
        }
        has_param = pos_ > digits;
        if (negative) param = -param;
        // One space after a word is its delimiter and is never text; a second space is.
        if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
        word_(word, has_param, param);
    }

    void symbol(char c) {
        if (c == '\'') {
            ++pos_;
            // A \' with fewer than two characters left ends the parse instead of reading past the
            // input.
            if (pos_ + 2 > in_.size()) {
                pos_ = in_.size();
                return;
            }
            const int high = hex_value(in_[pos_]);
            const int low = hex_value(in_[pos_ + 1]);
            pos_ += 2;
            state().first_token = false;
            if (consume_skip()) return;
            if (high >= 0 && low >= 0) emit_byte(static_cast<std::uint8_t>(high * 16 + low));
            return;
        }
        if (c == '*') {
            ++pos_;
            GroupState& s = state();
            // \* counts only as the first token of its group, and is ignored inside a group
            // already being skipped.
            if (!s.first_token || s.dest == Destination::skip) return;
            // An ignorable destination: skipped unless it is the HTML of an
            // encapsulated body, or notes, comments and text boxes (which
            // LibreOffice marks ignorable too).
            if (next_side_destination()) {
                s.first_token = false;
                return;
            }
            // HTML mode has to be on already (\fromhtml seen earlier) for \*\htmltag to be kept;
            // otherwise the group is skipped like any other ignorable destination.
            s.dest = html_ && next_word_is("htmltag") ? Destination::html_tag : Destination::skip;
            s.first_token = false;
            return;
        }
        state().first_token = false;
        // A control symbol is one character; a non-ASCII one is one code point.
        if (static_cast<std::uint8_t>(c) >= 0x80 && utf8_) {
            // Steps over a whole UTF-8 sequence so that its continuation bytes are not read as
            // text.
            next_code_point(in_, pos_);
        } else {
            ++pos_;
        }
        if (consume_skip()) return;
        switch (c) {
            case '\\':
            case '{':
            case '}':
                emit(static_cast<char32_t>(c));
                break;
            case '~':
                emit(0x00A0);
                break;
            case '_':
                emit('-');
                break;
            case '\t':
                emit('\t');
                break;
            case '\r':
            case '\n':  // a backslash before a line break is a paragraph mark
                emit('\n');
                break;
            default:
                break;  // \- optional hyphen, \| \: formula marks and unknown symbols
        }
    }

    // Only these four come after \*. Header and footer words are handled when they appear as plain
    // control words.
    bool next_side_destination() const {
        for (std::string_view word : {"footnote", "annotation", "shpinst", "shptxt"}) {
            if (next_word_is(word)) return true;
        }
        return false;
    }

    // Only looks ahead: pos_ stays where it is, so the word is still parsed normally afterwards.
    bool next_word_is(std::string_view word) const {
        if (pos_ >= in_.size() || in_[pos_] != '\\') return false;
        const std::size_t start = pos_ + 1;
        std::size_t end = start;
        while (end < in_.size() && is_ascii_letter(in_[end])) ++end;
        return in_.substr(start, end - start) == word;
    }

    void word_(std::string_view word, bool has_param, long param) {
        GroupState& s = state();
        s.first_token = false;
        // \bin is handled before the fallback check, so its data is skipped even while a fallback
        // is pending. The count is clamped to the input that remains.
        if (word == "bin") {
            // Binary data follows: its bytes are not RTF.
            const std::size_t n = has_param && param > 0 ? static_cast<std::size_t>(param) : 0;
            pos_ += std::min(n, in_.size() - pos_);
            return;
        }
        if (consume_skip()) return;
        if (word == "u" && has_param) {
            unicode(param);
            skip_ = s.uc;
            return;
        }
        if (word == "uc") {
            s.uc = std::clamp<long>(has_param ? param : 1, 0, kMaxUnicodeSkip);
            return;
        }
        // Any other control word drops a waiting high surrogate without output.
        pending_high_ = 0;
        if (s.dest == Destination::font_table) {
            if (word == "f" && has_param) {
                s.font_def = static_cast<int>(param);
            } else if (word == "fcharset" && has_param && s.font_def >= 0) {
                if (auto cp = code_page_for_charset(static_cast<int>(param))) {
                    // try_emplace keeps an existing entry, while \cpg below overwrites one, so
                    // \cpg decides the code page whatever their order.
                    fonts_.try_emplace(s.font_def, *cp);
                }
            } else if (word == "cpg" && has_param && s.font_def >= 0 && param > 0) {
                fonts_[s.font_def] = static_cast<int>(param);
            }
            return;
        }
        if (word == "fonttbl") {
            // A font table inside a skipped group stays skipped.
            if (s.dest == Destination::text) s.dest = Destination::font_table;
            return;
        }
        if (is_skipped_destination(word)) {
            s.dest = Destination::skip;
            return;
        }
        if (word == "htmltag") return;  // its group's destination was chosen at \*
        if (is_side_destination(word)) {
            // Only a body group becomes side text. flush_bytes first sends bytes gathered so far
            // to the buffer they were meant for.
            if (s.dest == Destination::text && !s.side) {
                flush_bytes();
                s.side = true;
                // Each note or comment starts a line of its own.
                if (!side_.empty()) side_.push_back('\n');
            }
            return;
        }
        if (word == "deleted") {
            // Bare \deleted turns deletion on, \deleted0 turns it off, and any other value turns
            // it on.
            s.deleted = !has_param || param != 0;
            return;
        }
        for (const Symbol& sym : kSymbols) {
            if (word == sym.word) {
                emit(sym.cp);
                return;
            }
        }
        if (word == "emspace" || word == "enspace" || word == "qmspace") {
            emit(' ');
        } else if (word == "f" && has_param) {
            s.font = static_cast<int>(param);
        } else if (word == "deff" && has_param) {
            default_font_ = static_cast<int>(param);
        } else if (word == "ansicpg" && has_param && param > 0) {
            ansi_code_page_ = static_cast<int>(param);
        } else if (word == "ansi") {
            ansi_code_page_ = 1252;
        } else if (word == "mac") {
            ansi_code_page_ = 10000;
        } else if (word == "pc") {
            ansi_code_page_ = 437;
        } else if (word == "pca") {
            ansi_code_page_ = 850;
        } else if (word == "fromhtml") {
            // Unlike the other flags this one is document-wide, not tied to the group, and from
            // then on it decides run()'s output.
            html_ = !has_param || param != 0;
        } else if (word == "htmlrtf") {
            s.htmlrtf = !has_param || param != 0;
        }
    }

    void unicode(long param) {
        // \u takes a signed 16-bit value; characters beyond the BMP come as
        // two escapes holding a surrogate pair.
        long value = param < 0 ? param + 65536 : param;
        if (value < 0 || value > 0xFFFF) {
            emit(0xFFFD);
            pending_high_ = 0;
            return;
        }
        const auto unit = static_cast<char32_t>(value);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A second high surrogate in a row replaces the first with U+FFFD.
            if (pending_high_ != 0) emit(0xFFFD);
            pending_high_ = unit;
            return;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (pending_high_ != 0) {
                emit(0x10000 + ((pending_high_ - 0xD800) << 10) + (unit - 0xDC00));
            } else {
                emit(0xFFFD);
            }
            pending_high_ = 0;
            return;
        }
        if (pending_high_ != 0) emit(0xFFFD);
        pending_high_ = 0;
        if (unit != 0) emit(unit);
    }

    // Every paragraph a line, white space inside it collapsed, blank lines
    // left out.
    static std::string as_lines(std::string_view text) {
        // Example: "a  b\n\n c" gives "a b\nc": the blank line and the extra spaces are gone.
        std::string out;
        while (!text.empty()) {
            const std::size_t nl = text.find('\n');
            const std::string line = collapse_whitespace(text.substr(0, nl));
            if (!line.empty()) {
                if (!out.empty()) out.push_back('\n');
                out.append(line);
            }
            if (nl == std::string_view::npos) break;
            text.remove_prefix(nl + 1);
        }
        return out;
    }

    std::string_view in_;
    bool utf8_;
    bool lines_ = false;
    // Text of footnotes, comments, text boxes, headers and footers, one per line; it is added
    // after the body in run().
    std::string side_;
    bool bytes_side_ = false;
    std::size_t pos_ = 0;
    std::vector<GroupState> stack_;
    GroupState outside_;
    // Groups opened beyond kMaxGroupDepth that are still open.
    std::size_t overflow_ = 0;
    long skip_ = 0;
    char32_t pending_high_ = 0;
    bool html_ = false;
    int ansi_code_page_ = kDefaultCodePage;
    int default_font_ = -1;
    std::unordered_map<int, int> fonts_;  // font number -> code page
    std::string out_;
    std::vector<std::uint8_t> bytes_;  // escaped bytes awaiting decoding
    int bytes_code_page_ = kDefaultCodePage;
};

}  // namespace

// Whitespace is collapsed throughout, suited to a single run of searchable text.
std::string rtf_to_text(std::string_view rtf) { return RtfReader(rtf).run(); }

// Same parse as rtf_to_text, but the result keeps one paragraph per line, with the notes after a
// blank line.
std::string rtf_document_text(std::string_view rtf) { return RtfReader(rtf, true).run(); }

}  // namespace corvel
