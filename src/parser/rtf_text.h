// RTF body to one line of plain words.
//
// A small single-pass scanner, not an RTF reader: destination groups that
// never hold body text (font and colour tables, styles, info, pictures...)
// are skipped, \par, \line and \tab become breaks, \'hh escapes become
// Latin-1 characters, every other control word vanishes. Written by hand
// because those exact rules decide the text that is stored and indexed.
#pragma once

#include <string>
#include <string_view>

namespace corvel {

std::string rtf_to_text(std::string_view rtf);

}  // namespace corvel
