// Arbitrary bytes through decode_text_bytes: whatever it returns is valid
// UTF-8, and an empty input is always absent.
#include <cstddef>
#include <cstdint>

#include "base/encoding.h"
#include "fuzz_support.h"
#include "mail/text_decode.h"

using corvel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvel;
    const Bytes bytes(data, size);
    auto text = decode_text_bytes(bytes);
    if (size == 0) check(!text.has_value());
    if (text) check(is_valid_utf8(as_bytes(*text)));
    return 0;
}
