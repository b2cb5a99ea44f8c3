// Arbitrary text through rtf_to_text: it must terminate, and its output is
// trimmed valid UTF-8 without CR; outside encapsulated HTML (whose
// preformatted text keeps its spaces) it has no whitespace runs either.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/unicode.h"
#include "fuzz_support.h"
#include "mail/rtf_text.h"

using corvel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string out = rtf_to_text(text);
    check(out.find('\r') == std::string::npos);
    if (text.find("\\fromhtml") == std::string_view::npos) {
        check(out.find("  ") == std::string::npos);
    }
    check(trim_unicode(out).size() == out.size());
    check(is_valid_utf8(as_bytes(out)));
    return 0;
}
