// Unicode helpers over ICU: White_Space trimming, full lower-casing and
// character (scalar value) counting on UTF-8 strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvel {

bool is_unicode_white_space(char32_t cp);

// Characters that have no place in a file name however it is shown:
// controls, format characters (bidirectional overrides make a name read
// differently from what it is), line and paragraph separators, surrogates,
// private-use and unassigned code points.
bool is_hidden_or_control(char32_t cp);

// Remove Unicode White_Space at both ends (malformed bytes are kept).
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);
inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

// Full Unicode lower-casing (root locale), e.g. "İ" becomes "i̇".
std::string to_lower_unicode(std::string_view text);

std::size_t count_chars(std::string_view utf8);
// The first n characters (scalar values); the text itself when shorter.
std::string truncate_chars(std::string_view utf8, std::size_t n);

std::string ascii_lower(std::string_view text);

}  // namespace corvel
