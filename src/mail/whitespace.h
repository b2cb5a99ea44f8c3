// Shared last pass of the body converters: one line of words.
#pragma once

#include <string>
#include <string_view>

namespace corvel {

// Replaces every maximal run of Unicode White_Space by one space and trims
// both ends. Bytes that are not valid UTF-8 are copied unchanged.
std::string collapse_whitespace(std::string_view text);

}  // namespace corvel
