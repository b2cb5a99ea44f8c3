// Feeds arbitrary bytes to the PowerPoint record walk as a document stream,
// once in stream order and once through the edit chain and persist
// directories from an offset taken from the first four bytes, and to the
// text-run scanner the Word reader uses on its streams.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "office/legacy_office.h"
#include "office/legacy_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const corvel::Bytes bytes(data, size);
    (void)corvel::office::ppt_document_text(bytes);
    if (size >= 4) {
        const std::uint32_t edit = data[0] | (data[1] << 8) | (data[2] << 16) |
                                   (static_cast<std::uint32_t>(data[3]) << 24);
        std::vector<corvel::Note> notes;
        (void)corvel::office::ppt_document_text(bytes, edit % (size + 1), &notes);
    }
    (void)corvel::office::scan_text_runs(bytes);
    return 0;
}
