// Feeds arbitrary bytes to the PowerPoint record walk as a document stream,
// and to the text-run scanner the Word reader uses on its streams.
#include <cstddef>
#include <cstdint>

#include "office/legacy_office.h"
#include "office/legacy_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const corvel::Bytes bytes(data, size);
    (void)corvel::office::ppt_document_text(bytes);
    (void)corvel::office::scan_text_runs(bytes);
    return 0;
}
