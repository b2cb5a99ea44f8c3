// Arbitrary bytes as a .msg file: opening may fail, but reading a compound
// file that opens (however corrupt) must never crash, hang or leak, and every
// returned text is valid UTF-8 and every attachment non-empty. The same bytes
// also go straight to the property-stream reader under each header size.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/cfb.h"
#include "base/encoding.h"
#include "fuzz_support.h"
#include "parser/msg_properties.h"
#include "parser/msg_reader.h"

using corvel::fuzz::check;

namespace {
void quiet(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvel;
    static const bool silenced = [] {
        // Corrupt files make libgsf log criticals; they are expected here.
        g_log_set_default_handler(quiet, nullptr);
        return true;
    }();
    (void)silenced;
    for (auto kind : {PropertyStreamKind::message, PropertyStreamKind::embedded_message,
                      PropertyStreamKind::attachment_or_recipient}) {
        const PropertyStream props = PropertyStream::parse(Bytes(data, size), kind);
        check(props.size() <= size / 16);
        (void)props.filetime(0x0039);
    }
    auto cfb = CompoundFile::open_memory(std::vector<std::uint8_t>(data, data + size));
    if (!cfb.ok()) return 0;
    MsgMessage msg = read_msg(*cfb);
    check(is_valid_utf8(as_bytes(msg.subject)));
    check(is_valid_utf8(as_bytes(msg.html)));
    check(is_valid_utf8(as_bytes(msg.body)));
    check(is_valid_utf8(as_bytes(msg.from)));
    check(is_valid_utf8(as_bytes(msg.date)));
    for (const auto* list : {&msg.to, &msg.cc, &msg.bcc, &msg.categories}) {
        for (const std::string& s : *list) check(is_valid_utf8(as_bytes(s)));
    }
    if (msg.calendar) check(is_valid_utf8(as_bytes(msg.calendar->location)));
    std::vector<Note> notes;
    for (const MsgAttachment& a : read_msg_attachments(*cfb, &notes)) {
        check(!a.data.empty());
        check(is_valid_utf8(as_bytes(a.content_type)));
    }
    // Notes name objects by what their own streams say.
    for (const Note& note : notes) check(is_valid_utf8(as_bytes(note.text)));
    return 0;
}
