// HTML to the text a browser shows, for every reader that meets HTML (.html
// files, HTML mail parts, the HTML bodies of .msg and PST messages).
//
// gumbo parses (an HTML5 parser: every named and numeric entity decoded
// once, implied and misnested tags as a browser repairs them); this file
// only walks the tree: script, style, head and template content dropped,
// block elements and <br> as line breaks, table cells separated by tabs,
// white space collapsed as a browser renders it (kept inside <pre>).
//
// gumbo 0.10 has no depth limit of its own and is quadratic in the depth
// of the tree it builds, so markup nested deeper than kMaxHtmlDepth (and
// piles of unclosed formatting tags, which it re-opens in every paragraph)
// lose their inner tags before parsing: the text stays, that structure
// goes, and a note says so.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/note.h"

namespace corvel {

inline constexpr int kMaxHtmlDepth = 256;

// UTF-8 HTML to text: lines separated by '\n', no empty lines at either
// end, at most one empty line in a row. Invalid UTF-8 becomes U+FFFD.
// `notes`, when given, receives the note of a document cut down above.
std::string html_to_text(std::string_view html, std::vector<Note>* notes = nullptr);

}  // namespace corvel
