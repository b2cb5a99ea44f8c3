// Feeds arbitrary bytes to the mbox splitter, whole and in pieces whose
// sizes come from the input, and checks that both ways give the same
// messages within the size limit; each message then goes through the MIME
// reader as the mailbox route does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "parser/mbox_split.h"
#include "parser/mime_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t step = 1 + data[0] % 17;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    constexpr std::size_t kLimit = 4096;

    std::vector<std::string> whole;
    corvel::split_mbox(bytes, kLimit, [&](corvel::MboxMessage&& m) {
        if (m.bytes.size() > kLimit) std::abort();
        (void)corvel::read_mime_bytes_record(m.bytes, "fuzz.mbox");
        whole.push_back(std::move(m.bytes));
    });

    std::vector<std::string> pieces;
    corvel::MboxSplitter splitter(
        [&](corvel::MboxMessage&& m) { pieces.push_back(std::move(m.bytes)); }, kLimit);
    for (std::size_t pos = 0; pos < bytes.size(); pos += step)
        splitter.feed(bytes.substr(pos, step));
    splitter.finish();
    if (pieces != whole) std::abort();
    return 0;
}
