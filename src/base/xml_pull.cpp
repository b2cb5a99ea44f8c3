/*
 * Reads XML as a sequence of events without building a tree, with helpers to unescape text and
 * find attributes. Each call to next() skips comments, declarations and processing instructions
 * and returns one start, empty, end, text, error or eof event. open_ holds the names of start tags
 * not yet closed, so each end tag must match the last one. Names, attributes and raw text are
 * views into the input, while unescaped text is a view into text_, which the next text node
 * overwrites. After the first error every call returns an error event.
 */
#include "base/xml_pull.h"

#include <fmt/format.h>

#include "base/encoding.h"

namespace corvel::office {

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Only the four XML whitespace bytes are trimmed, never other Unicode spaces.
std::string_view trim_xml_space(std::string_view s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && is_xml_space(s[b])) ++b;
    while (e > b && is_xml_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Finds the '>' closing a tag or declaration that starts at `from`,
// skipping quoted values (which may hold '>'); with `subset`, also a
// bracketed internal subset, which a <!DOCTYPE ...> may hold.
std::size_t find_markup_end(std::string_view in, std::size_t from, bool subset) {
    char quote = 0;
    int depth = 0;
    for (std::size_t i = from; i < in.size(); ++i) {
        const char c = in[i];
        // Inside quotes only the matching quote ends them, so a '>' or '[' there is skipped as
        // text.
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (subset && c == '[') {
            ++depth;
        } else if (subset && c == ']') {
            // An unmatched ']' is ignored rather than making depth negative.
            if (depth > 0) --depth;
        } else if (c == '>' && depth == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

// Hex form is 'x' then digits, as in &#x41; giving 65; only a lowercase 'x' is accepted.
bool parse_char_ref(std::string_view digits, char32_t& cp) {
    unsigned base = 10;
    if (!digits.empty() && digits[0] == 'x') {
        base = 16;
        digits.remove_prefix(1);
    }
    if (digits.empty()) return false;
    std::uint32_t value = 0;
    for (char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        value = value * base + d;
        // Checked after each digit, so the value stays below 0x10FFFF * 16 and cannot overflow 32
        // bits.
        if (value > 0x10FFFF) return false;
    }
    // Zero and UTF-16 surrogate values are not characters and fail the reference.
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return false;
    cp = value;
    return true;
}

}  // namespace

bool unescape_xml_text(std::string_view raw, std::string& out) {
    out.clear();
    // Invalid UTF-8 fails the whole text before any entity is looked at.
    if (!is_valid_utf8(as_bytes(raw))) return false;
    std::size_t amp = raw.find('&');
    if (amp == std::string_view::npos) {
        out.assign(raw);
        return true;
    }
    out.reserve(raw.size());
    std::size_t pos = 0;
    while (amp != std::string_view::npos) {
        out.append(raw.substr(pos, amp - pos));
        // An '&' with no later ';' fails, as does any entity other than the five predefined ones
        // and character references.
        const std::size_t semi = raw.find(';', amp + 1);
        if (semi == std::string_view::npos) return false;
        const std::string_view entity = raw.substr(amp + 1, semi - amp - 1);
        if (entity == "lt") {
            out.push_back('<');
        } else if (entity == "gt") {
            out.push_back('>');
        } else if (entity == "amp") {
            out.push_back('&');
        } else if (entity == "apos") {
            out.push_back('\'');
        } else if (entity == "quot") {
            out.push_back('"');
        } else if (!entity.empty() && entity[0] == '#') {
            char32_t cp = 0;
            if (!parse_char_ref(entity.substr(1), cp)) return false;
            append_utf8(out, cp);
        } else {
            return false;
        }
        pos = semi + 1;
        amp = raw.find('&', pos);
    }
    out.append(raw.substr(pos));
    return true;
}

namespace {

// Walks name=value pairs in order, values in single or double quotes; the first malformed pair
// ends the search with false, so attributes after it are never found.
template <class Match>
bool find_attribute(std::string_view attrs, Match match, std::string_view& value) {
    std::size_t i = 0;
    const std::size_t n = attrs.size();
    while (true) {
        while (i < n && is_xml_space(attrs[i])) ++i;
        if (i >= n) return false;
        const std::size_t name_start = i;
        while (i < n && attrs[i] != '=' && !is_xml_space(attrs[i])) ++i;
        const std::string_view attr_name = attrs.substr(name_start, i - name_start);
        while (i < n && is_xml_space(attrs[i])) ++i;
        if (i >= n || attrs[i] != '=') return false;
        ++i;
        while (i < n && is_xml_space(attrs[i])) ++i;
        if (i >= n || (attrs[i] != '"' && attrs[i] != '\'')) return false;
        const char quote = attrs[i++];
        // The value ends at the next matching quote and is returned raw, entities not unescaped.
        const std::size_t close = attrs.find(quote, i);
        if (close == std::string_view::npos) return false;
        if (match(attr_name)) {
            value = attrs.substr(i, close - i);
            return true;
        }
        i = close + 1;
    }
}

}  // namespace

bool find_xml_attribute(std::string_view attrs, std::string_view name, std::string_view& value) {
    return find_attribute(
        attrs, [name](std::string_view n) { return n == name; }, value);
}

bool find_xml_local_attribute(std::string_view attrs, std::string_view local,
                              std::string_view& value) {
    return find_attribute(
        attrs, [local](std::string_view n) { return local_name(n) == local; }, value);
}

XmlPullReader::XmlPullReader(std::string_view input, XmlTextMode mode, XmlRecovery recovery)
    : in_(input), mode_(mode), recovery_(recovery) {
    // A UTF-8 byte order mark is skipped so the first text or tag starts after it.
    if (in_.size() >= 3 && static_cast<unsigned char>(in_[0]) == 0xEF &&
        static_cast<unsigned char>(in_[1]) == 0xBB && static_cast<unsigned char>(in_[2]) == 0xBF) {
        pos_ = 3;
    }
}

XmlEvent XmlPullReader::fail(std::string message) {
    failed_ = true;
    // pos_ has not yet moved past the failing markup, so e.g. an unterminated comment reports
    // where its "<!--" begins.
    error_ = fmt::format("{} at byte {}", message, pos_);
    return XmlEvent{XmlEventKind::error, {}, {}, {}};
}

bool XmlPullReader::parse_text(std::size_t end, XmlEvent& event) {
    const std::string_view node = in_.substr(pos_, end - pos_);
    // In trimmed mode surrounding whitespace is dropped, so whitespace-only text between tags
    // gives no event and next() moves on.
    const std::string_view raw = mode_ == XmlTextMode::trimmed ? trim_xml_space(node) : node;
    pos_ = end;
    if (raw.empty()) return false;
    // When unescaping fails, recover mode hands back the raw, still-escaped bytes flagged
    // malformed.
    if (!unescape_xml_text(raw, text_)) {
        if (recovery_ == XmlRecovery::strict) return false;  // the node is dropped
        event = XmlEvent{XmlEventKind::text, {}, {}, raw, /*malformed=*/true};
        return true;
    }
    event = XmlEvent{XmlEventKind::text, {}, {}, text_};
    return true;
}

XmlEvent XmlPullReader::next() {
    if (failed_) return XmlEvent{XmlEventKind::error, {}, {}, {}};
    while (!done_) {
        if (pos_ >= in_.size()) {
            done_ = true;
            break;
        }
        if (in_[pos_] != '<') {
            std::size_t lt = in_.find('<', pos_);
            // Text running to the end of input is one final text node.
            if (lt == std::string_view::npos) lt = in_.size();
            XmlEvent event;
            if (parse_text(lt, event)) return event;
            continue;
        }
        const std::string_view rest = in_.substr(pos_);
        if (rest.starts_with("<!--")) {
            const std::size_t close = in_.find("-->", pos_ + 4);
            if (close == std::string_view::npos) return fail("unterminated comment");
            pos_ = close + 3;
        } else if (rest.starts_with("<![CDATA[")) {
            const std::size_t close = in_.find("]]>", pos_ + 9);
            if (close == std::string_view::npos) return fail("unterminated CDATA section");
            const std::string_view content = in_.substr(pos_ + 9, close - pos_ - 9);
            pos_ = close + 3;
            // CDATA content is returned without unescaping (trimmed in trimmed mode) only in
            // recover mode; strict mode skips it.
            if (recovery_ == XmlRecovery::recover) {
                const std::string_view text =
                    mode_ == XmlTextMode::trimmed ? trim_xml_space(content) : content;
                if (!text.empty()) return XmlEvent{XmlEventKind::text, {}, {}, text};
            }
        } else if (rest.starts_with("<!")) {
            // Declarations such as <!DOCTYPE may hold an internal subset in brackets whose '>'
            // must not end the scan.
            const std::size_t close = find_markup_end(in_, pos_ + 2, /*subset=*/true);
            if (close == std::string_view::npos) return fail("unterminated declaration");
            pos_ = close + 1;
        } else if (rest.starts_with("<?")) {
            const std::size_t close = in_.find("?>", pos_ + 2);
            if (close == std::string_view::npos) return fail("unterminated processing instruction");
            pos_ = close + 2;
        } else if (rest.starts_with("</")) {
            const std::size_t close = in_.find('>', pos_ + 2);
            if (close == std::string_view::npos) return fail("unterminated end tag");
            // Trailing whitespace is trimmed from the end tag name so </a > matches <a>.
            std::string_view name = in_.substr(pos_ + 2, close - pos_ - 2);
            while (!name.empty() && is_xml_space(name.back())) name.remove_suffix(1);
            if (open_.empty()) return fail(fmt::format("unexpected end tag </{}>", name));
            if (open_.back() != name) {
                return fail(fmt::format("end tag </{}> does not match <{}>", name, open_.back()));
            }
            open_.pop_back();
            pos_ = close + 1;
            return XmlEvent{XmlEventKind::end, name, {}, {}};
        } else {
            const std::size_t close = find_markup_end(in_, pos_ + 1, /*subset=*/false);
            if (close == std::string_view::npos) return fail("unterminated start tag");
            std::string_view content = in_.substr(pos_ + 1, close - pos_ - 1);
            // A '/' right before '>' makes an empty element, which is never pushed on open_ and
            // needs no end tag; e.g. <br/> gives name br and empty attributes.
            const bool empty = !content.empty() && content.back() == '/';
            if (empty) content.remove_suffix(1);
            std::size_t name_end = 0;
            while (name_end < content.size() && !is_xml_space(content[name_end])) ++name_end;
            const std::string_view name = content.substr(0, name_end);
            // The attribute text keeps its leading whitespace for find_xml_attribute to search.
            const std::string_view attrs = content.substr(name_end);
            pos_ = close + 1;
            if (empty) return XmlEvent{XmlEventKind::empty, name, attrs, {}};
            open_.push_back(name);
            return XmlEvent{XmlEventKind::start, name, attrs, {}};
        }
    }
    // Once the input ends, every further call returns eof.
    return XmlEvent{XmlEventKind::eof, {}, {}, {}};
}

}  // namespace corvel::office
