// Arbitrary bytes through the charset sniffing, the HTML charset lookup and
// the header-word decoder: each terminates, never throws, and gives valid
// UTF-8; the header decoder never keeps a NUL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "fuzz_support.h"
#include "mail/charset.h"
#include "mail/encoded_words.h"

using corvel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvel;
    const Bytes bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(is_valid_utf8(as_bytes(sniff_and_decode(bytes).text)));
    check(is_valid_utf8(as_bytes(decode_html_bytes(bytes, ""))));
    const std::string header = decode_header_words(text);
    check(is_valid_utf8(as_bytes(header)));
    check(header.find('\0') == std::string::npos);
    const std::string declared = html_declared_charset(text);
    check(declared.size() <= size);
    return 0;
}
