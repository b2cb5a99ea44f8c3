// Characters of the symbol fonts. Word stores a character of Symbol or
// Wingdings as its code in that font (0x20-0xFF, or the same in the
// private-use page F020-F0FF); read as Unicode it would be a Latin letter
// ("ü" for Wingdings' check mark). The tables give the Unicode character
// each code draws, after the published Unicode mappings of the two fonts.
#pragma once

#include <string_view>

namespace corvel::office {

// The Unicode character that `code` draws in `font`, or 0 when the font is
// a symbol font and the code has no Unicode character that stands alone
// (bracket pieces, unknown dingbats): then the character is dropped.
// Fonts other than Symbol and Wingdings give `code` unchanged, except codes
// of the private-use symbol page, which only a symbol font can draw.
char32_t symbol_font_char(std::string_view font, char32_t code);

}  // namespace corvel::office
