#include "mail/html_text.h"

#include "base/unicode.h"
#include "mail/whitespace.h"

namespace corvel {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (text.find(from) == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string html_to_text(std::string_view html) {
    // Working on bytes is exact here: '<' and '>' never occur inside a UTF-8
    // multi-byte sequence, and only ASCII prefixes of the tag are examined
    // (no non-ASCII character lower-cases to a letter of "script"/"style").
    constexpr std::size_t kTagPrefix = 8;  // enough for "/script" and "/style"
    std::string out;
    out.reserve(html.size());
    std::string tag;
    bool in_tag = false;
    bool in_script = false;
    bool in_style = false;
    for (std::size_t i = 0; i < html.size(); ++i) {
        const char c = html[i];
        if (c == '<' && html.substr(i, 4) == "<!--") {
            // Comments are never shown; Word fills them with its XML settings
            // and conditional styles. An unclosed comment hides the rest.
            const std::size_t end = html.find("-->", i + 4);
            if (end == std::string_view::npos) break;
            i = end + 2;
            in_tag = false;
            continue;
        }
        if (c == '<') {
            tag.clear();
            in_tag = true;
            continue;
        }
        if (in_tag) {
            if (c == '>') {
                in_tag = false;
                const std::string lower = ascii_lower(tag);
                if (starts_with(lower, "script")) {
                    in_script = true;
                } else if (starts_with(lower, "/script")) {
                    in_script = false;
                } else if (starts_with(lower, "style")) {
                    in_style = true;
                } else if (starts_with(lower, "/style")) {
                    in_style = false;
                }
            } else if (tag.size() < kTagPrefix) {
                tag.push_back(c);
            }
            continue;
        }
        if (!in_script && !in_style) out.push_back(c);
    }

    // Order matters: "&amp;lt;" is meant to end up as "<".
    replace_all(out, "&nbsp;", " ");
    replace_all(out, "&amp;", "&");
    replace_all(out, "&lt;", "<");
    replace_all(out, "&gt;", ">");
    replace_all(out, "&quot;", "\"");
    replace_all(out, "&#39;", "'");
    return collapse_whitespace(out);
}

}  // namespace corvel
