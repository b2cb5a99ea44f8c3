// Header text with RFC 2047 encoded words, decoded to UTF-8.
//
// Written here because the MIME library loses text after a base64 word
// that ends in padding when another word follows, and splits stateful
// charsets (ISO-2022-JP) word by word. Here every word is decoded to its
// bytes first, adjacent words of one charset are joined (the white space
// between encoded words is not text), and only the joined bytes are
// converted, so a character or an escape state split across two words
// survives.
#pragma once

#include <string>
#include <string_view>

namespace corvel {

// `raw` is a header value as it stands in the message (folded or not).
// Text outside encoded words that is not UTF-8 is sniffed like a body.
// NUL characters are dropped, never ending the text.
std::string decode_header_words(std::string_view raw);

}  // namespace corvel
