// HTML body to one line of plain words.
//
// Deliberately not an HTML parser: tags are dropped, script and style content
// and comments are hidden, six entities are decoded and whitespace is collapsed. The exact
// behaviour (adjacent blocks run together, only those six entities) is what
// downstream text and digests are built on, so it is written out by hand.
#pragma once

#include <string>
#include <string_view>

namespace corvel {

std::string html_to_text(std::string_view html);

}  // namespace corvel
