#include "mail/html_text.h"

#include <fmt/format.h>
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>

namespace corvel {

namespace {

// Unclosed formatting tags (<b>, <font>, ...) are re-opened by the parser
// in every later paragraph; more than this many open at once is no
// document anyone wrote, and each one multiplies the tree.
constexpr int kMaxOpenFormatting = 16;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_void(std::string_view name) {
    return one_of(
        name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img",
               "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

// Elements a later sibling closes by itself: they never nest deeply.
bool closes_itself(std::string_view name) {
    return one_of(name, {"p",      "li",       "dt",    "dd",    "tr",    "td",       "th",
                         "option", "optgroup", "thead", "tbody", "tfoot", "colgroup", "caption",
                         "html",   "head",     "body",  "rb",    "rt",    "rtc",      "rp"});
}

bool is_formatting(std::string_view name) {
    return one_of(name, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike",
                         "strong", "tt", "u"});
}

// Elements whose content is raw text up to their own end tag.
bool is_raw_text(std::string_view name) {
    return one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed",
                         "noframes", "noscript", "plaintext"});
}

std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from) {
    if (needle.empty() || text.size() < needle.size()) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && lower_char(text[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// End of a tag that starts at `from` (past its name): the '>' outside
// quoted attribute values, or the end of the text.
std::size_t tag_end(std::string_view html, std::size_t from) {
    char quote = 0;
    for (std::size_t i = from; i < html.size(); ++i) {
        const char c = html[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            // Quotes open a value only after '='; elsewhere they are junk.
            std::size_t k = i;
            while (k > from && (html[k - 1] == ' ' || html[k - 1] == '\t')) --k;
            if (k > from && html[k - 1] == '=') quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return html.size();
}

// A cheap pass over the tags before the parser sees them. It follows tag
// names only (no tree building), and does two things:
//  - it drops start tags nesting deeper than the parser can afford (and
//    their end tags), which bounds what the parser builds: every element
//    it would nest comes from a start tag this pass let through;
//  - it leaves out what cannot become text, which the parser would
//    otherwise tokenize character by character and allocate for: comments,
//    the content of <script> and <style>, and the attributes of tags (the
//    text is read from the tree without them). Word and Outlook HTML is
//    mostly style attributes, style sheets and conditional comments.
// <font> keeps its attributes: with color, face or size it leaves SVG and
// MathML content, where text would otherwise stay hidden.
class MarkupReducer {
public:
    explicit MarkupReducer(std::string_view html) : html_(html) {}

    // The markup to parse.
    std::string_view run() {
        out_.reserve(html_.size());
        std::size_t i = 0;
        while (i < html_.size()) {
            const std::size_t lt = html_.find('<', i);
            if (lt == std::string_view::npos) break;
            i = step(lt);
        }
        out_.append(html_.substr(copied_));
        return out_;
    }
    // Start tags (and their end tags) left out for nesting too deep.
    std::size_t dropped() const { return dropped_; }

private:
    std::size_t step(std::size_t lt) {
        const std::string_view rest = html_.substr(lt);
        if (rest.starts_with("<!--")) {
            const std::size_t end = html_.find("-->", lt + 4);
            const std::size_t after = end == std::string_view::npos ? html_.size() : end + 3;
            replace(lt, after, {});
            return after;
        }
        if (rest.starts_with("<!") || rest.starts_with("<?")) {
            const std::size_t end = html_.find('>', lt);
            return end == std::string_view::npos ? html_.size() : end + 1;
        }
        const bool closing = rest.size() > 1 && rest[1] == '/';
        const std::size_t name_at = lt + (closing ? 2 : 1);
        if (name_at >= html_.size() || !is_ascii_alpha(html_[name_at])) return lt + 1;
        std::size_t name_end = name_at;
        while (name_end < html_.size() && html_[name_end] != '>' && html_[name_end] != '/' &&
               html_[name_end] != ' ' && html_[name_end] != '\t' && html_[name_end] != '\n' &&
               html_[name_end] != '\r' && html_[name_end] != '\f')
            ++name_end;
        std::string name(html_.substr(name_at, name_end - name_at));
        for (char& c : name) c = lower_char(c);
        const std::size_t gt = tag_end(html_, name_end);
        const std::size_t after = std::min(html_.size(), gt + 1);
        if (closing) {
            end_tag(name, lt, after);
            return after;
        }
        if (name == "script" || name == "style") {
            // Never text: left out up to and with the end tag.
            const std::size_t end = find_ci(html_, "</" + name, after);
            const std::size_t past =
                end == std::string_view::npos
                    ? html_.size()
                    : std::min(html_.size(), tag_end(html_, end + 2 + name.size()) + 1);
            replace(lt, past, {});
            return past;
        }
        const bool self_closed = gt < html_.size() && gt > name_end && html_[gt - 1] == '/';
        if (is_raw_text(name)) {
            // Its content is copied whole, up to its own end tag: nothing
            // inside is markup.
            rewrite_tag(lt, after, name, false, self_closed);
            const std::size_t end = find_ci(html_, "</" + name, after);
            return end == std::string_view::npos ? html_.size() : end;
        }
        if (is_void(name) || self_closed || closes_itself(name)) {
            rewrite_tag(lt, after, name, false, self_closed);
            return after;
        }
        const bool formatting = is_formatting(name);
        if ((formatting && formatting_open_ >= kMaxOpenFormatting) ||
            open_.size() >= static_cast<std::size_t>(kMaxHtmlDepth)) {
            replace(lt, after, {});
            ++dropped_;
            ++dropped_names_[name];
            return after;
        }
        rewrite_tag(lt, after, name, false, false);
        open_.push_back(name);
        ++open_count_[name];
        if (formatting) ++formatting_open_;
        return after;
    }

    void end_tag(const std::string& name, std::size_t lt, std::size_t after) {
        if (auto it = dropped_names_.find(name); it != dropped_names_.end() && it->second > 0) {
            --it->second;
            replace(lt, after, {});
            return;
        }
        rewrite_tag(lt, after, name, true, false);
        auto it = open_count_.find(name);
        if (it == open_count_.end() || it->second == 0) return;  // closes nothing open
        while (!open_.empty()) {
            const std::string top = std::move(open_.back());
            open_.pop_back();
            --open_count_[top];
            if (is_formatting(top)) --formatting_open_;
            if (top == name) break;
        }
    }

    // The tag at [begin, end) as its name alone; a tag that is that
    // already, and <font>, stay as written.
    void rewrite_tag(std::size_t begin, std::size_t end, const std::string& name, bool closing,
                     bool self_closed) {
        if (name == "font") return;
        const std::size_t plain = name.size() + (closing ? 3 : 2) + (self_closed ? 1 : 0);
        if (end - begin == plain && end <= html_.size() && html_[end - 1] == '>') {
            bool same = true;
            const std::size_t at = begin + (closing ? 2 : 1);
            for (std::size_t k = 0; k < name.size() && same; ++k) same = html_[at + k] == name[k];
            if (same) return;
        }
        out_.append(html_.substr(copied_, begin - copied_));
        out_.append(closing ? "</" : "<");
        out_.append(name);
        if (self_closed) out_.push_back('/');
        out_.push_back('>');
        copied_ = end;
    }

    void replace(std::size_t begin, std::size_t end, std::string_view with) {
        out_.append(html_.substr(copied_, begin - copied_));
        out_.append(with);
        copied_ = end;
    }

    std::string_view html_;
    std::string out_;
    std::size_t copied_ = 0;
    std::size_t dropped_ = 0;
    std::vector<std::string> open_;
    std::map<std::string, std::size_t> open_count_;
    std::map<std::string, std::size_t> dropped_names_;
    int formatting_open_ = 0;
};

// Text as a browser lays it out: runs of white space one space, block
// boundaries one line break, <br> a line break of its own, cells a tab.
class TextSink {
public:
    void text(std::string_view s) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char c = s[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
                space_ = true;
                continue;
            }
            // A no-break space is a space to a reader and to a search.
            if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {
                space_ = true;
                ++i;
                continue;
            }
            flush();
            out_.push_back(c);
        }
    }
    void preformatted(std::string_view s) {
        for (char c : s) {
            if (c == '\r') continue;
            if (c == '\n') {
                newlines_ = std::min(newlines_ + 1, 2);
                if (out_.empty()) newlines_ = 0;
                continue;
            }
            flush();
            out_.push_back(c);
        }
    }
    void block() {
        if (!out_.empty()) newlines_ = std::max(newlines_, 1);
    }
    void line_break() {
        if (!out_.empty()) newlines_ = std::min(newlines_ + 1, 2);
    }
    void cell() {
        if (!out_.empty() && newlines_ == 0) tab_ = true;
    }
    std::string take() { return std::move(out_); }

private:
    void flush() {
        if (!out_.empty()) {
            if (newlines_ > 0) {
                out_.append(static_cast<std::size_t>(newlines_), '\n');
            } else if (tab_) {
                out_.push_back('\t');
            } else if (space_) {
                out_.push_back(' ');
            }
        }
        newlines_ = 0;
        tab_ = false;
        space_ = false;
    }

    std::string out_;
    int newlines_ = 0;
    bool tab_ = false;
    bool space_ = false;
};

bool is_hidden(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_SCRIPT:
        case GUMBO_TAG_STYLE:
        case GUMBO_TAG_HEAD:
        case GUMBO_TAG_TITLE:
        case GUMBO_TAG_TEMPLATE:
        case GUMBO_TAG_NOSCRIPT:
        case GUMBO_TAG_NOFRAMES:
        case GUMBO_TAG_NOEMBED:
        case GUMBO_TAG_IFRAME:
        case GUMBO_TAG_OBJECT:
        case GUMBO_TAG_SELECT:
        case GUMBO_TAG_SVG:
        case GUMBO_TAG_MATH:
            return true;
        default:
            return false;
    }
}

bool is_block(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_ADDRESS:
        case GUMBO_TAG_ARTICLE:
        case GUMBO_TAG_ASIDE:
        case GUMBO_TAG_BLOCKQUOTE:
        case GUMBO_TAG_BODY:
        case GUMBO_TAG_CAPTION:
        case GUMBO_TAG_CENTER:
        case GUMBO_TAG_DD:
        case GUMBO_TAG_DETAILS:
        case GUMBO_TAG_DIR:
        case GUMBO_TAG_DIV:
        case GUMBO_TAG_DL:
        case GUMBO_TAG_DT:
        case GUMBO_TAG_FIELDSET:
        case GUMBO_TAG_FIGCAPTION:
        case GUMBO_TAG_FIGURE:
        case GUMBO_TAG_FOOTER:
        case GUMBO_TAG_FORM:
        case GUMBO_TAG_H1:
        case GUMBO_TAG_H2:
        case GUMBO_TAG_H3:
        case GUMBO_TAG_H4:
        case GUMBO_TAG_H5:
        case GUMBO_TAG_H6:
        case GUMBO_TAG_HEADER:
        case GUMBO_TAG_HGROUP:
        case GUMBO_TAG_HR:
        case GUMBO_TAG_HTML:
        case GUMBO_TAG_LEGEND:
        case GUMBO_TAG_LI:
        case GUMBO_TAG_LISTING:
        case GUMBO_TAG_MAIN:
        case GUMBO_TAG_MENU:
        case GUMBO_TAG_NAV:
        case GUMBO_TAG_OL:
        case GUMBO_TAG_P:
        case GUMBO_TAG_PLAINTEXT:
        case GUMBO_TAG_PRE:
        case GUMBO_TAG_SECTION:
        case GUMBO_TAG_SUMMARY:
        case GUMBO_TAG_TABLE:
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_TFOOT:
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TR:
        case GUMBO_TAG_UL:
        case GUMBO_TAG_XMP:
            return true;
        default:
            return false;
    }
}

bool keeps_white_space(GumboTag tag) {
    return tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_TEXTAREA || tag == GUMBO_TAG_LISTING ||
           tag == GUMBO_TAG_XMP || tag == GUMBO_TAG_PLAINTEXT;
}

bool is_cell(const GumboNode* node) {
    return node->type == GUMBO_NODE_ELEMENT &&
           (node->v.element.tag == GUMBO_TAG_TD || node->v.element.tag == GUMBO_TAG_TH);
}

struct OutputDeleter {
    void operator()(GumboOutput* output) const {
        gumbo_destroy_output(&kGumboDefaultOptions, output);
    }
};

std::string walk(const GumboNode* root) {
    TextSink sink;
    struct Frame {
        const GumboNode* node;
        unsigned next_child;
        bool had_cell;  // a cell came before among the children read so far
    };
    // An explicit stack: the tree's depth is bounded, this thread's stack
    // need not be.
    std::vector<Frame> stack;
    stack.push_back({root, 0, false});
    int preformatted = 0;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const GumboNode* node = frame.node;
        const GumboVector* children = nullptr;
        if (node->type == GUMBO_NODE_ELEMENT) children = &node->v.element.children;
        if (node->type == GUMBO_NODE_DOCUMENT) children = &node->v.document.children;
        if (children != nullptr && frame.next_child < children->length) {
            const auto* child = static_cast<const GumboNode*>(children->data[frame.next_child++]);
            switch (child->type) {
                case GUMBO_NODE_TEXT:
                case GUMBO_NODE_CDATA:
                case GUMBO_NODE_WHITESPACE:
                    if (preformatted > 0) {
                        sink.preformatted(child->v.text.text);
                    } else {
                        sink.text(child->v.text.text);
                    }
                    break;
                case GUMBO_NODE_ELEMENT: {
                    const GumboTag tag = child->v.element.tag;
                    if (is_hidden(tag)) break;
                    if (tag == GUMBO_TAG_BR) {
                        sink.line_break();
                        break;
                    }
                    if (is_block(tag)) sink.block();
                    if (is_cell(child)) {
                        if (frame.had_cell) sink.cell();
                        frame.had_cell = true;
                    }
                    if (keeps_white_space(tag)) ++preformatted;
                    stack.push_back({child, 0, false});
                    break;
                }
                default:  // comments, templates, the document type
                    break;
            }
            continue;
        }
        if (node->type == GUMBO_NODE_ELEMENT) {
            const GumboTag tag = node->v.element.tag;
            if (is_block(tag)) sink.block();
            if (keeps_white_space(tag)) --preformatted;
        }
        stack.pop_back();
    }
    return sink.take();
}

}  // namespace

std::string html_to_text(std::string_view html, std::vector<Note>* notes) {
    MarkupReducer limiter(html);
    const std::string_view markup = limiter.run();
    if (limiter.dropped() > 0 && notes != nullptr) {
        notes->push_back(corrupt_note(
            fmt::format("html nested too deeply: {} inner tags ignored (limit {} levels)",
                        limiter.dropped(), kMaxHtmlDepth)));
    }
    GumboOptions options = kGumboDefaultOptions;
    // Recorded parse errors each copy the stack of open elements; nobody
    // reads them, and on bad markup they cost more than the tree.
    options.max_errors = 0;
    std::unique_ptr<GumboOutput, OutputDeleter> output(
        gumbo_parse_with_options(&options, markup.data(), markup.size()));
    if (!output) return {};
    return walk(output->document);
}

}  // namespace corvel
