// Arbitrary compressed-RTF streams: the header's sizes may lie and references
// may point anywhere; decompression must stay inside its buffers, never
// produce more than the declared raw size, and never fail.
#include <cstddef>
#include <cstdint>

#include "base/encoding.h"
#include "fuzz_support.h"
#include "mail/compressed_rtf.h"
#include "mail/rtf_text.h"

using corvel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvel;
    const Bytes bytes(data, size);
    if (auto header = parse_compressed_rtf_header(bytes)) {
        auto raw = lzfu_decompress(bytes.subspan(kRtfHeaderSize), header->raw_size);
        check(raw.size() <= header->raw_size);
        // Each input byte expands to at most 17/2 output bytes (plus rounding).
        check(raw.size() <= (size - kRtfHeaderSize) * 9);
    }
    if (auto rtf = rtf_from_compressed_stream(bytes)) {
        check(!rtf->empty());
        (void)rtf_to_text(*rtf);
    }
    return 0;
}
