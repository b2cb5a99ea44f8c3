// Plain text of OpenDocument files: text documents (.odt), spreadsheets
// (.ods) and presentations (.odp), packaged as ZIP or written flat as one
// XML file (.fodt, .fods, .fodp).
//
// The document body is read (content.xml, or the office:body of a flat
// file), in document order:
//   - every paragraph and heading is one line; character data inside it has
//     XML white space collapsed to single spaces, as OpenDocument asks, and
//     soft hyphens removed;
//   - text:s gives its text:c spaces, text:tab a tab, text:line-break a line
//     break;
//   - paragraphs nested in another one (footnotes and endnotes, comments,
//     text boxes anchored in it) follow it as lines of their own; a
//     comment's author and date, note citation marks and tracked deletions
//     are left out;
//   - table rows (every sheet of a spreadsheet, tables in text) are one line
//     each, cells joined by tabs, empty rows and trailing empty cells
//     dropped, repeated rows and cells shown as often as they stand (within
//     caps); a cell gives its displayed text, a date cell without one its
//     ISO date value;
//   - presentation pages follow each other, speaker notes after their page.
// The headers and footers of a text document's master pages (styles.xml,
// or the flat file's master styles) follow the body after a blank line,
// each text once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/bounded_text.h"
#include "base/result.h"

namespace corvel::office {

// Text of content.xml or of a whole flat document; the error is the
// tokenizer's syntax error.
Result<std::string> odf_content_text(std::string_view xml);

// A packaged document; `label` (the extension, "odt", "ods" or "odp")
// prefixes the errors: "{label} open error: {}", "{label} zip error: {}",
// "{label} missing content.xml: {}", "{label} read xml error: {}",
// "{label} xml parse error: {}".
Result<std::string> extract_odf_text(const std::filesystem::path& path, std::string_view label);

// A flat document's text from its XML, already decoded to UTF-8:
// "{label} xml parse error: {}".
Result<std::string> flat_odf_text(std::string_view xml, std::string_view label);

// The same texts appended to `out`, which stops at its cap: the walk ends
// once nothing more can be kept, and repeated cells and columns are never
// built beyond it.
Status append_odf_content_text(std::string_view xml, BoundedText& out);
Status append_odf_text(const std::filesystem::path& path, std::string_view label, BoundedText& out);
Status append_flat_odf_text(std::string_view xml, std::string_view label, BoundedText& out);

}  // namespace corvel::office
