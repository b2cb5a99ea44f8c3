// Arbitrary text through html_to_text: it must terminate, never grow the text
// (tags and entities only shrink it), and give one trimmed line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/unicode.h"
#include "fuzz_support.h"
#include "mail/html_text.h"

using corvel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string out = html_to_text(text);
    check(out.size() <= text.size());
    check(out.find("  ") == std::string::npos);
    check(trim_unicode(out).size() == out.size());
    if (is_valid_utf8(as_bytes(text))) check(is_valid_utf8(as_bytes(out)));
    return 0;
}
