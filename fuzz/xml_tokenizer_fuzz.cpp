// Feeds arbitrary bytes to the XML pull tokenizer (strict and recovering)
// and to each OOXML part parser built on it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/xml_pull.h"
#include "office/ooxml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    corvel::office::XmlPullReader reader(xml);
    // Stops at the first eof or error event; every other kind of event is taken and the loop goes
    // on.
    for (;;) {
        const auto ev = reader.next();
        if (ev.kind == corvel::office::XmlEventKind::eof ||
            ev.kind == corvel::office::XmlEventKind::error) {
            break;
        }
        // Looks up "t" in each event's attributes, whatever the event's kind; the result is thrown
        // away.
        std::string_view value;
        (void)corvel::office::find_xml_attribute(ev.attrs, "t", value);
    }
    // Reads the same bytes again with trimmed text and recovery turned on.
    corvel::office::XmlPullReader recovering(xml, corvel::office::XmlTextMode::trimmed,
                                             corvel::office::XmlRecovery::recover);
    for (auto ev = recovering.next(); ev.kind != corvel::office::XmlEventKind::eof &&
                                      ev.kind != corvel::office::XmlEventKind::error;
         ev = recovering.next()) {
        // No text event may be longer than the whole input; a trap counts as a crash.
        if (ev.text.size() > xml.size()) __builtin_trap();
    }
    (void)corvel::office::docx_document_text(xml);
    (void)corvel::office::pptx_slide_text(xml);
    // Whatever table these bytes give is passed to the sheet parser, so the sheet's indexes
    // resolve against it.
    const auto shared = corvel::office::xlsx_shared_strings(xml);
    (void)corvel::office::xlsx_sheet_text(xml, shared);
    return 0;
}
