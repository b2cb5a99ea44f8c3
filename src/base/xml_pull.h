// A small XML pull tokenizer for the parts of OOXML packages.
//
// Written here rather than taken from a library because the readers' output
// depends on a handful of exact tokenizer behaviours that general-purpose
// parsers either do differently or cannot be configured to do:
//   - every character-data node is trimmed of XML white space (space, tab,
//     CR, LF) at both ends before unescaping, and a node that is white space
//     only produces no event at all;
//   - a self-closing element is one `empty` event (never a start plus an end);
//   - every end tag must name the element it closes, else parsing fails;
//   - character data is entity-unescaped (the five predefined entities and
//     numeric references); a node whose unescaping fails is skipped silently;
//   - comments (not validated), CDATA sections, processing instructions,
//     declarations and doctypes are passed over without events (CDATA is
//     text when recovering, see XmlRecovery).
// Names are reported as written (prefix included). The tokenizer never
// copies the input; the unescaped text lives in one buffer reused between
// events, so an event's text is valid until the next call to next().
//
// The document readers build text from runs whose spaces matter ("Hello"
// + " world"), so they ask for verbatim text: nodes are then reported
// untrimmed, white-space-only nodes included, and the reader decides by
// the enclosing element whether the node is text at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::office {

enum class XmlEventKind { start, end, empty, text, eof, error };

enum class XmlTextMode { trimmed, verbatim };

// What becomes of character data that is not well-formed. `strict` (the
// package readers) drops the node and passes CDATA over; `recover` (a
// stand-alone XML file a person wrote) reports CDATA content as text and
// hands a node it cannot unescape (an undeclared entity such as &eacute;,
// a stray '&') to the caller as raw text, marked `malformed`, so that the
// caller can read it as a browser would.
enum class XmlRecovery { strict, recover };

struct XmlEvent {
    XmlEventKind kind = XmlEventKind::eof;
    std::string_view name;   // start, end, empty: the qualified name
    std::string_view attrs;  // start, empty: raw text after the name
    std::string_view text;   // text: unescaped character data
    bool malformed = false;  // text (recover only): the raw node, not unescaped
};

class XmlPullReader {
public:
    explicit XmlPullReader(std::string_view input, XmlTextMode mode = XmlTextMode::trimmed,
                           XmlRecovery recovery = XmlRecovery::strict);

    // The next event; after `eof` or `error` every call returns the same kind.
    XmlEvent next();

    // Description of the syntax error once next() returned `error`.
    const std::string& error() const { return error_; }

private:
    XmlEvent fail(std::string message);
    bool parse_text(std::size_t end, XmlEvent& event);

    std::string_view in_;
    std::size_t pos_ = 0;
    std::vector<std::string_view> open_;  // names of the open elements
    std::string text_;
    std::string error_;
    bool done_ = false;
    bool failed_ = false;
    XmlTextMode mode_ = XmlTextMode::trimmed;
    XmlRecovery recovery_ = XmlRecovery::strict;
};

// True when `name` ends with `suffix` (element names are matched by their
// last characters, prefix included).
inline bool name_ends_with(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// The name without its namespace prefix ("w:t" -> "t").
inline std::string_view local_name(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Value of the attribute named exactly `name` in a raw attribute list, if
// present. Values are returned raw (not unescaped). A malformed list ends
// the search without error.
bool find_xml_attribute(std::string_view attrs, std::string_view name, std::string_view& value);
// The same, matching the name without its prefix (w:val, r:id).
bool find_xml_local_attribute(std::string_view attrs, std::string_view local,
                              std::string_view& value);

// Unescapes character data: &lt; &gt; &amp; &apos; &quot; and &#N; / &#xH;.
// Returns false on an undefined entity, an unterminated reference, a
// reference to U+0000, a surrogate or a value beyond U+10FFFF, or on bytes
// that are not UTF-8.
bool unescape_xml_text(std::string_view raw, std::string& out);

}  // namespace corvel::office
