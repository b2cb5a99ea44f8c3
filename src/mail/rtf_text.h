// RTF body to one line of plain words.
//
// A small single-pass RTF reader that keeps only what a reader of the
// message sees: destinations that never hold body text (font, colour and
// style tables, document info, pictures, objects, every {\*\...} ignorable
// destination) are skipped; \uN escapes are decoded with their \ucN fallback
// skipped; \'hh escapes (and raw 8-bit bytes of a text that is not UTF-8)
// are decoded in the document's code page (\ansicpg, or the \fcharset of the
// current font) through ICU; \par, \line, \tab, \cell and \row are breaks.
// Outlook's encapsulated bodies are unwrapped: with \fromhtml1 the HTML is
// rebuilt from the \*\htmltag groups and the text outside \htmlrtf and then
// converted with html_to_text; with \fromtext the text outside \htmlrtf is
// the body. Written by hand because the RTF rules for this subset are exact
// and small, and the text it yields is what gets stored and indexed.
#pragma once

#include <string>
#include <string_view>

namespace corvel {

// `rtf` is taken as UTF-8 when it is valid UTF-8; otherwise its bytes above
// 0x7F are read in the document's code page like \'hh escapes.
std::string rtf_to_text(std::string_view rtf);

// The same for an .rtf document: every paragraph a line (white space inside
// it collapsed, blank lines left out); footnotes, comments, text boxes,
// headers and footers follow the body after a blank line, in the order they
// stand, one line each paragraph. Tracked deletions (\deleted) are left out
// here and in rtf_to_text.
std::string rtf_document_text(std::string_view rtf);

}  // namespace corvel
