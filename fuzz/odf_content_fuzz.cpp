// Feeds arbitrary bytes to the OpenDocument content reader, as the body of
// a document and as a whole flat document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "office/odf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    (void)corvel::office::odf_content_text(xml);
    const std::string wrapped =
        "<office:document><office:body>" + std::string(xml) + "</office:body></office:document>";
    (void)corvel::office::odf_content_text(wrapped);
    return 0;
}
