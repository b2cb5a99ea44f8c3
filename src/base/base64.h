// Base64 decoding (the standard alphabet) in the two forms the readers need:
// strict, to tell a property that really holds base64 from text that only
// looks like it, and lenient, for MIME encoded words, where mail clients
// skip stray characters and missing padding. Written here because neither
// form is a dozen lines more than the alphabet, and the strict one must
// also refuse non-canonical padding, which the libraries at hand accept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// Groups of four with padding only at the end; absent on any invalid input,
// including bits left set under the padding.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// Every character of the alphabet in turn; anything else, padding included,
// is skipped, and a trailing partial byte is dropped.
std::string decode_base64_lenient(std::string_view text);

}  // namespace corvel
