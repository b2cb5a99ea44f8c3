/*
 * Normalises message identifiers and splits a References value into them, treating any Unicode
 * white space as a separator.
 */
#include "base/message_ids.h"

#include "base/encoding.h"
#include "base/unicode.h"

namespace corvel {

std::string normalize_message_id(std::string_view text) {
    std::string_view t = trim_unicode(text);
    // Requiring a size above 2 leaves "<>" as it is rather than emptying it.
    if (t.size() > 2 && t.front() == '<' && t.back() == '>') {
        t = trim_unicode(t.substr(1, t.size() - 2));
    }
    return std::string(t);
}

std::vector<std::string> parse_references(std::string_view text) {
    std::string flat(text);
    for (char& c : flat) {
        // Line breaks of a folded header become spaces, so they split tokens like any other white
        // space.
        if (c == '\n' || c == '\r') c = ' ';
    }
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < flat.size()) {
        // Skip a run of white space, then take everything up to the next one.
        std::size_t next = pos;
        char32_t cp = next_code_point(flat, next);
        if (is_unicode_white_space(cp)) {
            pos = next;
            continue;
        }
        std::size_t end = pos;
        while (end < flat.size()) {
            std::size_t probe = end;
            if (is_unicode_white_space(next_code_point(flat, probe))) break;
            end = probe;
        }
        std::string_view token(flat.data() + pos, end - pos);
        // Unbracketed tokens are dropped, and so are bracketed ones that normalise to nothing.
        if (token.size() >= 2 && token.front() == '<' && token.back() == '>') {
            std::string id = normalize_message_id(token);
            if (!id.empty()) out.push_back(std::move(id));
        }
        pos = end;
    }
    // Fallback: text with no usable bracketed identifier, such as a bare one, becomes a single
    // element.
    if (out.empty() && !is_blank(flat)) out.push_back(normalize_message_id(flat));
    return out;
}

}  // namespace corvel
