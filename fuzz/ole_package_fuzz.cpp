// Feeds arbitrary bytes to the reader of OLE package streams: the file it
// finds can never be larger than the stream it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "parser/ole_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto package = corvel::read_ole_package(std::span<const std::uint8_t>(data, size));
    if (package && package->data.size() > size) std::abort();
    if (package) (void)package->file_name();
    return 0;
}
