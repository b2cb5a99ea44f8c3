/*
 * Serialises a MsgFileContent into compound-file bytes. Each non-empty string becomes a UTF-16LE
 * stream named by its property id and the string type. Fixed-size values go as 16-byte entries
 * into a __properties_version1.0 stream after a header. Each recipient and each attachment gets
 * its own numbered storage with its own property stream and string streams. CfbWriter collects the
 * named streams, and build() turns them into the file, returning its error if there is one.
 */
#include "mail/msg_writer.h"

#include <fmt/format.h>

#include "mail/cfb_writer.h"
#include "mail/compressed_rtf.h"
#include "mail/mail_address.h"

namespace corvel {

namespace {

// The flags word written into every property entry.
constexpr std::uint32_t kPropertyReadWrite = 0x00000006;

// Little-endian, lowest byte first: put32(out, 0x3FDE0003) appends 03 00 DE 3F.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A property stream: `header` bytes, then one 16-byte entry per property.
class PropertyStreamBuilder {
public:
    explicit PropertyStreamBuilder(std::vector<std::uint8_t> header) : out_(std::move(header)) {}
    // The tag packs the id into the upper 16 bits and the type into the lower 16: id 0x3FDE with
    // type 0x0003 gives 0x3FDE0003. The value is always written as 8 bytes, so a 32-bit integer is
    // zero-extended.
    void add(std::uint16_t id, std::uint16_t type, std::uint64_t value) {
        put32(out_, static_cast<std::uint32_t>(id) << 16 | type);
        put32(out_, kPropertyReadWrite);
        put64(out_, value);
    }
    // Moves the bytes out, so each builder is meant to be taken once; the code below takes each
    // one right after its last add.
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
};

// Empty strings are left out altogether rather than written as a lone terminator. The two zero
// bytes add the UTF-16 NUL, and "001F" names the stream as a Unicode string property.
void add_string(CfbWriter& w, const std::string& storage, const char* id, const std::string& s) {
    if (s.empty()) return;
    std::vector<std::uint8_t> bytes = utf16le(s);
    bytes.push_back(0);
    bytes.push_back(0);
    w.add_stream(storage + "__substg1.0_" + id + "001F", std::move(bytes));
}

// Example: to-recipients "Ann" <a@x> and an unnamed b@y give "Ann; b@y". A recipient with neither
// a name nor an address still adds an empty entry after "; ".
std::string display_list(const std::vector<MsgFileRecipient>& recipients, std::uint32_t type) {
    std::string out;
    for (const MsgFileRecipient& r : recipients) {
        if (r.type != type) continue;
        if (!out.empty()) out += "; ";
        out += r.display_name.empty() ? r.address : r.display_name;
    }
    return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> write_msg_file(const MsgFileContent& m) {
    CfbWriter w;
    const std::string root;
    add_string(w, root, "001A", m.message_class);
    add_string(w, root, "0037", m.subject);
    add_string(w, root, "0C1F", m.sender_address);
    add_string(w, root, "0C1A", m.sender_name);
    // The address type is written only with an address: "SMTP" when is_smtp_address accepts it,
    // and then the address a second time under 5D01; otherwise "EX".
    if (!m.sender_address.empty()) {
        const bool smtp = is_smtp_address(std::nullopt, m.sender_address);
        add_string(w, root, "0C1E", smtp ? "SMTP" : "EX");
        if (smtp) add_string(w, root, "5D01", m.sender_address);
    }
    add_string(w, root, "007D", m.transport_headers);
    add_string(w, root, "1035", m.message_id);
    add_string(w, root, "1042", m.in_reply_to);
    add_string(w, root, "1039", m.references);
    add_string(w, root, "1000", m.body);
    // Display lists by recipient type: 1 (to) under 0E04, 2 (cc) under 0E03, 3 (bcc) under 0E02.
    add_string(w, root, "0E04", display_list(m.recipients, 1));
    add_string(w, root, "0E03", display_list(m.recipients, 2));
    add_string(w, root, "0E02", display_list(m.recipients, 3));
    // The HTML goes in as raw bytes with no terminator; the code page entry written below declares
    // those bytes to be UTF-8.
    if (!m.html.empty()) w.add_stream("__substg1.0_10130102", bytes_of(m.html));
    if (!m.rtf.empty()) {
        std::vector<std::uint8_t> stream;
        // A 16-byte header comes before the RTF. The size field counts everything after itself,
        // which is the 12 remaining header bytes plus the text; so 100 bytes of RTF give 112 here
        // and 100 in the next field. The checksum is written as 0.
        put32(stream, static_cast<std::uint32_t>(m.rtf.size() + 12));
        put32(stream, static_cast<std::uint32_t>(m.rtf.size()));
        put32(stream, kRtfUncompressed);
        put32(stream, 0);
        stream.insert(stream.end(), m.rtf.begin(), m.rtf.end());
        w.add_stream("__substg1.0_10090102", std::move(stream));
    }

    // Header of a top-level message: reserved, next recipient and
    // attachment ids, recipient and attachment counts, reserved.
    std::vector<std::uint8_t> header(8, 0);
    // The "next id" fields equal the counts, because recipients and attachments are numbered 0 to
    // n-1 below.
    put32(header, static_cast<std::uint32_t>(m.recipients.size()));
    put32(header, static_cast<std::uint32_t>(m.attachments.size()));
    put32(header, static_cast<std::uint32_t>(m.recipients.size()));
    put32(header, static_cast<std::uint32_t>(m.attachments.size()));
    // Pads the header to 32 bytes: 8 reserved, 16 of ids and counts, 8 reserved.
    header.resize(32, 0);
    PropertyStreamBuilder props(std::move(header));
    // Times are stored only when present, as raw FILETIME values with type 0x0040.
    if (m.submit_time) props.add(0x0039, 0x0040, *m.submit_time);
    if (m.delivery_time) props.add(0x0E06, 0x0040, *m.delivery_time);
    props.add(0x3FDE, 0x0003, 65001);  // the HTML body is stored as UTF-8
    w.add_stream("__properties_version1.0", props.take());

    for (std::size_t i = 0; i < m.recipients.size(); ++i) {
        const MsgFileRecipient& r = m.recipients[i];
        // Storages are numbered with eight upper-case hex digits: recipient 10 goes under
        // "__recip_version1.0_#0000000A/". The trailing '/' makes every stream name below a child
        // of that storage.
        const std::string storage = fmt::format("__recip_version1.0_#{:08X}/", i);
        PropertyStreamBuilder rp(std::vector<std::uint8_t>(8, 0));
        rp.add(0x0C15, 0x0003, r.type);
        // The row id repeats the position, so it matches the storage number.
        rp.add(0x3000, 0x0003, i);
        w.add_stream(storage + "__properties_version1.0", rp.take());
        add_string(w, storage, "3001", r.display_name);
        add_string(w, storage, "3003", r.address);
        if (!r.address.empty()) {
            const bool smtp = is_smtp_address(std::nullopt, r.address);
            add_string(w, storage, "3002", smtp ? "SMTP" : "EX");
            if (smtp) add_string(w, storage, "39FE", r.address);
        }
    }
    // Attachments follow the same numbering scheme as recipients, in their own storages.
    for (std::size_t i = 0; i < m.attachments.size(); ++i) {
        const MsgFileAttachment& a = m.attachments[i];
        const std::string storage = fmt::format("__attach_version1.0_#{:08X}/", i);
        PropertyStreamBuilder ap(std::vector<std::uint8_t>(8, 0));
        ap.add(0x3705, 0x0003, 1);  // attached by value
        ap.add(0x0E21, 0x0003, i);
        w.add_stream(storage + "__properties_version1.0", ap.take());
        add_string(w, storage, "3707", a.name);
        // The name is written both as the long file name (3707) and as the display name (3001).
        add_string(w, storage, "3001", a.name);
        add_string(w, storage, "370E", a.content_type);
        // Unlike the strings, the data stream is added even when it is empty, so every attachment
        // storage holds one.
        w.add_stream(storage + "__substg1.0_37010102", a.data);
    }
    // Returns the compound-file writer's result unchanged, error included.
    return w.build();
}

}  // namespace corvel
