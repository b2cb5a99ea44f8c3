// Arbitrary text through html_to_text: it must terminate in bounded time
// whatever the nesting, keep its text no larger than three bytes per input
// byte (a stray byte becomes U+FFFD), and give text that neither starts nor
// ends with a line break and never has two empty lines in a row.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/unicode.h"
#include "fuzz_support.h"
#include "mail/html_text.h"

using corvel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<corvel::Note> notes;
    const std::string out = html_to_text(text, &notes);
    check(out.size() <= 3 * text.size());
    check(out.find("\n\n\n") == std::string::npos);
    check(out.empty() || (out.front() != '\n' && out.back() != '\n'));
    check(is_valid_utf8(as_bytes(out)));
    check(notes.size() <= 1);
    return 0;
}
