// Message-identifier rules shared by the .msg and PST readers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// Trim; strip one pair of surrounding angle brackets (only when the text is
// longer than two bytes); trim again.
std::string normalize_message_id(std::string_view text);

// The References rules: bracketed tokens, normalised, in order; when no token
// is bracketed, the whole text (if not blank) normalised as the only element.
std::vector<std::string> parse_references(std::string_view text);

}  // namespace corvel
