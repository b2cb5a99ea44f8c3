// The fixed-size property stream and what is read through it: dates, code
// pages, recipient tables and SMTP addresses, attachment types, calendar
// fields from named properties, keywords. Fixtures are hand-made .msg files.
#include "parser/msg_properties.h"

#include <gtest/gtest.h>

#include <functional>

#include "cfb_writer.h"
#include "mail/mail_address.h"
#include "mail/msg_writer.h"
#include "note_texts.h"
#include "parser/msg_named.h"
#include "parser/msg_reader.h"
#include "parser/msg_record.h"
#include "written_msg.h"

namespace corvel {
namespace {

using testing::bytes_of;
using testing::CfbWriter;
using testing::FixedValue;
using testing::prop;
using testing::property_stream;
using testing::utf16le;

// Type codes for the fixed-size entries that property_stream writes: a 32-bit integer, a boolean
// and a FILETIME.
constexpr std::uint16_t kLong = 0x0003;
constexpr std::uint16_t kBool = 0x000B;
constexpr std::uint16_t kTime = 0x0040;
// 2017-02-13T20:56:28.536Z and one hour later, as FILETIME.
constexpr std::uint64_t kT1 = 131314929885360000ull;
// FILETIME counts 100-nanosecond ticks, so 36,000,000,000 ticks make 3,600 seconds. That is the
// hour between the submit-time and delivery-time dates expected below.
constexpr std::uint64_t kT2 = kT1 + 36000000000ull;

using testing::read;

// Each kind is built with the header size it expects: 32 for a message, 24 for an embedded message
// and 8 for an attachment or recipient. The same four entries must read back whatever the kind.
TEST(PropertyStream, ParsesEntriesAfterEachHeader) {
    const std::vector<FixedValue> values = {
        {0x0039, kTime, kT1}, {0x3FFD, kLong, 1251}, {0x0E1B, kBool, 1}, {0x0E06, kTime, 0}};
    for (auto [kind, header] : {std::pair{PropertyStreamKind::message, 32},
                                {PropertyStreamKind::embedded_message, 24},
                                {PropertyStreamKind::attachment_or_recipient, 8}}) {
        const PropertyStream p = PropertyStream::parse(property_stream(header, values), kind);
        EXPECT_EQ(p.filetime(0x0039), kT1);
        EXPECT_EQ(p.long_value(0x3FFD), 1251u);
        EXPECT_EQ(p.boolean(0x0E1B), true);
        EXPECT_EQ(p.filetime(0x0E06), std::nullopt);    // zero is absent
        EXPECT_EQ(p.long_value(0x0039), std::nullopt);  // wrong type
        EXPECT_FALSE(p.truncated());
    }
    // A cut stream keeps its whole entries; a header alone holds nothing.
    auto bytes = property_stream(32, values);
    // Five bytes short breaks only the last of the four entries. The three before it survive, and
    // the stream reports itself truncated.
    bytes.resize(bytes.size() - 5);
    const PropertyStream cut = PropertyStream::parse(bytes, PropertyStreamKind::message);
    EXPECT_TRUE(cut.truncated());
    EXPECT_EQ(cut.size(), 3u);
    // Three bytes are fewer than any header, so no entry is parsed.
    EXPECT_EQ(PropertyStream::parse(bytes_of("abc"), PropertyStreamKind::message).size(), 0u);
}

// One fixture: fill adds streams to a fresh writer, and check inspects the message read back from
// it.
struct MsgCase {
    const char* name;
    std::function<void(CfbWriter&)> fill;
    std::function<void(const MsgMessage&)> check;
};

// Adds one recipient-table row. Its 0x0C15 value is the type the cases sort into to (1), cc (2)
// and bcc (3), and each (id, text) pair becomes a Unicode string stream. The storage name pads row
// to eight digits only while row has one digit, so rows must stay below 10.
void recipient(CfbWriter& w, int row, std::uint32_t type,
               std::vector<std::pair<const char*, const char*>> strings) {
    const std::string storage = "__recip_version1.0_#0000000" + std::to_string(row) + "/";
    w.add_stream(storage + "__properties_version1.0", property_stream(8, {{0x0C15, kLong, type}}));
    for (const auto& [id, text] : strings) w.add_stream(storage + prop(id, "001F"), utf16le(text));
}

TEST(MsgProperties, Fields) {
    const std::vector<MsgCase> cases = {
        {"date from submit time",
         [](CfbWriter& w) {
             // Both times are present, and the submit time 0x0039 is chosen over the later
             // delivery time 0x0E06.
             w.add_stream("__properties_version1.0",
                          property_stream(32, {{0x0039, kTime, kT1}, {0x0E06, kTime, kT2}}));
         },
         [](const MsgMessage& m) { EXPECT_EQ(m.date, "2017-02-13T20:56:28.536+00:00"); }},
        {"date from delivery time",
         [](CfbWriter& w) {
             w.add_stream("__properties_version1.0", property_stream(32, {{0x0E06, kTime, kT2}}));
         },
         [](const MsgMessage& m) { EXPECT_EQ(m.date, "2017-02-13T21:56:28.536+00:00"); }},
        {"Date header wins over binary times",
         [](CfbWriter& w) {
             // The transport header stream 0x007D carries a Date header, which outranks the
             // FILETIME property.
             w.add_stream("__properties_version1.0", property_stream(32, {{0x0039, kTime, kT1}}));
             w.add_stream(prop("007D", "001F"),
                          utf16le("Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"));
         },
         [](const MsgMessage& m) { EXPECT_EQ(m.date, "2024-01-01T10:00:00+00:00"); }},
        {"8-bit strings in the message code page",
         [](CfbWriter& w) {
             w.add_stream("__properties_version1.0", property_stream(32, {{0x3FFD, kLong, 1251}}));
             // These 8-bit (001E) subject and body bytes are decoded with code page 1251 from
             // 0x3FFD. A known code page adds no note.
             w.add_stream(prop("0037", "001E"), "\xcf\xf0\xe8\xe2\xe5\xf2");
             w.add_stream(prop("1000", "001E"), "\xc4\xe0");
         },
         [](const MsgMessage& m) {
             EXPECT_EQ(m.subject, "\u041f\u0440\u0438\u0432\u0435\u0442");
             EXPECT_EQ(m.body, "\u0414\u0430");
             EXPECT_TRUE(m.notes.empty());
         }},
        {"internet code page when there is no message code page",
         [](CfbWriter& w) {
             // Only 0x3FDE is set, so its 65001 (UTF-8) is what decodes the subject bytes.
             w.add_stream("__properties_version1.0", property_stream(32, {{0x3FDE, kLong, 65001}}));
             w.add_stream(prop("0037", "001E"), "caf\xc3\xa9");
         },
         [](const MsgMessage& m) { EXPECT_EQ(m.subject, "caf\u00e9"); }},
        {"windows-1252 by default",
         [](CfbWriter& w) { w.add_stream(prop("0037", "001E"), "caf\xe9 \x80"); },
         [](const MsgMessage& m) { EXPECT_EQ(m.subject, "caf\u00e9 \u20ac"); }},
        {"unknown code page read as windows-1252 with a note",
         [](CfbWriter& w) {
             // 61234 is not a code page the reader knows. The reader falls back to windows-1252
             // and adds exactly one note that names the number.
             w.add_stream("__properties_version1.0", property_stream(32, {{0x3FFD, kLong, 61234}}));
             w.add_stream(prop("0037", "001E"), "caf\xe9");
         },
         [](const MsgMessage& m) {
             EXPECT_EQ(m.subject, "caf\u00e9");
             EXPECT_EQ(note_texts(m.notes),
                       (std::vector<std::string>{
                           "unknown code page 61234: 8-bit text read as windows-1252"}));
         }},
        {"truncated property stream noted, whole entries kept",
         [](CfbWriter& w) {
             auto bytes = property_stream(32, {{0x0039, kTime, kT1}, {0x0E06, kTime, kT2}});
             // Three bytes cut from the second entry leave the first one, the submit time, to give
             // the date, and the loss is noted.
             bytes.resize(bytes.size() - 3);
             w.add_stream("__properties_version1.0", bytes);
         },
         [](const MsgMessage& m) {
             EXPECT_EQ(m.date, "2017-02-13T20:56:28.536+00:00");
             EXPECT_EQ(note_texts(m.notes),
                       (std::vector<std::string>{"truncated property stream"}));
         }},
        {"recipient table by type, SMTP first, display name next",
         [](CfbWriter& w) {
             // This display-only To list is ignored once a recipient table exists.
             w.add_stream(prop("0E04", "001F"), utf16le("Display Only"));
             // Row 0 is typed EX but has an SMTP property 0x39FE, which wins over its directory
             // name.
             recipient(w, 0, 1,
                       {{"3001", "Ann"},
                        {"3002", "EX"},
                        {"3003", "/O=ORG/CN=ANN"},
                        {"39FE", "ann@x.org"}});
             // Row 1's address type is SMTP, so its 0x3003 address is used as it stands.
             recipient(w, 1, 2, {{"3001", "Bob"}, {"3002", "SMTP"}, {"3003", "bob@x.org"}});
             // Row 2 has only a directory name, so as a recipient it is shown by its display name.
             recipient(w, 2, 3, {{"3001", "Cy"}, {"3002", "EX"}, {"3003", "/O=ORG/CN=CY"}});
             // Row 3 has no display name, so its directory name stands. Row 4 has nothing and is
             // left out of To.
             recipient(w, 3, 1, {{"3002", "EX"}, {"3003", "/O=ORG/CN=DEE"}});
             recipient(w, 4, 1, {});
         },
         [](const MsgMessage& m) {
             EXPECT_EQ(m.to, (std::vector<std::string>{"ann@x.org", "/O=ORG/CN=DEE"}));
             EXPECT_EQ(m.cc, (std::vector<std::string>{"bob@x.org"}));
             EXPECT_EQ(m.bcc, (std::vector<std::string>{"Cy"}));
         }},
        {"sender SMTP address before the directory name",
         [](CfbWriter& w) {
             // The sender's directory name and EX type are present, but the 0x5D01 SMTP property
             // decides From.
             w.add_stream(prop("0C1F", "001F"),
                          utf16le("/O=ORG/OU=EXCHANGE/CN=RECIPIENTS/CN=ADMIN"));
             w.add_stream(prop("0C1E", "001F"), utf16le("EX"));
             w.add_stream(prop("5D01", "001F"), utf16le("admin@x.org"));
         },
         [](const MsgMessage& m) { EXPECT_EQ(m.from, "admin@x.org"); }},
        {"sender directory name kept without any SMTP address",
         [](CfbWriter& w) {
             // With no SMTP property at all, the sender keeps the directory name. A recipient in
             // the same state would fall back to its display name.
             w.add_stream(prop("0C1F", "001F"), utf16le("/O=ORG/CN=ADMIN"));
             w.add_stream(prop("0C1E", "001F"), utf16le("EX"));
         },
         [](const MsgMessage& m) { EXPECT_EQ(m.from, "/O=ORG/CN=ADMIN"); }},
        {"sent-representing SMTP address when the sender has none",
         [](CfbWriter& w) {
             // The sender has only a directory name, so the sent-representing pair 0x0065/0x0064,
             // typed SMTP, supplies From.
             w.add_stream(prop("0C1F", "001F"), utf16le("/O=ORG/CN=ADMIN"));
             w.add_stream(prop("0C1E", "001F"), utf16le("EX"));
             w.add_stream(prop("0065", "001F"), utf16le("boss@x.org"));
             w.add_stream(prop("0064", "001F"), utf16le("SMTP"));
         },
         [](const MsgMessage& m) { EXPECT_EQ(m.from, "boss@x.org"); }},
    };
    // SCOPED_TRACE tags any failure with the case name. Each case gets a new writer, so no stream
    // carries over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CfbWriter w;
        c.fill(w);
        c.check(read(w));
    }
}

// A named-property map for the given (GUID index, number or string offset,
// property index) entries, with PSETID_Appointment and PSETID_Task as GUIDs
// 3 and 4 and the string "Keywords" at offset 0.
void named_map(
    CfbWriter& w,
    const std::vector<std::tuple<std::uint32_t, bool, std::uint32_t, std::uint16_t>>& entries) {
    // The GUID stream holds the two GUIDs back to back, which is why entry GUID indices 3 and 4
    // select them.
    std::vector<std::uint8_t> guids(kPsetidAppointment.begin(), kPsetidAppointment.end());
    guids.insert(guids.end(), kPsetidTask.begin(), kPsetidTask.end());
    w.add_stream("__nameid_version1.0/" + prop("0002", "0102"), guids);
    std::vector<std::uint8_t> table;
    // Appends v as four little-endian bytes.
    auto put = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) table.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    for (const auto& [key, is_string, guid_index, index] : entries) {
        put(key);
        // Each entry is a key word followed by a packed word: the property index in the high 16
        // bits, the GUID index shifted left by one, and the string flag in bit 0. For {0, true, 2,
        // 5} this gives 5<<16 | 2<<1 | 1 = 0x00050005.
        put(static_cast<std::uint32_t>(index) << 16 | guid_index << 1 | (is_string ? 1 : 0));
    }
    w.add_stream("__nameid_version1.0/" + prop("0003", "0102"), table);
    // The string stream is a 32-bit length, 16, followed by the eight UTF-16 units of "Keywords",
    // so offset 0 names it.
    std::vector<std::uint8_t> strings = {16, 0, 0, 0};
    auto name = utf16le("Keywords");
    strings.insert(strings.end(), name.begin(), name.end());
    w.add_stream("__nameid_version1.0/" + prop("0004", "0102"), strings);
}

TEST(MsgProperties, CalendarAndKeywordsFromNamedProperties) {
    CfbWriter w;
    // 0x8000 start, 0x8001 end, 0x8002 location, 0x8003 busy, 0x8004 all
    // day, 0x8005 Keywords (PS_PUBLIC_STRINGS, GUID index 2).
    named_map(w, {{0x820D, false, 3, 0},
                  {0x820E, false, 3, 1},
                  {0x8208, false, 3, 2},
                  {0x8205, false, 3, 3},
                  {0x8215, false, 3, 4},
                  {0, true, 2, 5}});
    w.add_stream(prop("001A", "001F"), utf16le("IPM.Schedule.Meeting.Request"));
    w.add_stream(prop("0C1F", "001F"), utf16le("org@x.org"));
    w.add_stream(prop("1000", "001F"), utf16le("Join at https://meet.example/abc now"));
    // Start, end, busy status and all-day are fixed-size values in the property stream. Location
    // and keywords are separate string streams.
    w.add_stream("__properties_version1.0", property_stream(32, {{0x8000, kTime, kT1},
                                                                 {0x8001, kTime, kT2},
                                                                 {0x8003, kLong, 2},
                                                                 {0x8004, kBool, 0}}));
    w.add_stream(prop("8002", "001F"), utf16le("Room 5"));
    // The multi-valued keyword property (101F) is stored as one stream per value, suffixed
    // -00000000 and -00000001. The values come back as categories in that order.
    w.add_stream(prop("8005", "101F") + "-00000000", utf16le("Red"));
    w.add_stream(prop("8005", "101F") + "-00000001", utf16le("Blue"));
    recipient(w, 0, 1, {{"3001", "Ann"}, {"39FE", "ann@x.org"}});
    // read_msg_record takes a path, so this fixture is written to disk first.
    const auto path = std::filesystem::path(CORVEL_TEST_TMP) / "meeting.msg";
    std::filesystem::create_directories(path.parent_path());
    w.write(path);

    auto record = read_msg_record(path);
    ASSERT_TRUE(record.ok());
    // The class IPM.Schedule.Meeting.Request gives item type meeting, and a meeting carries
    // calendar fields.
    EXPECT_EQ(record->item_type, "meeting");
    ASSERT_TRUE(record->calendar.has_value());
    const CalendarInfo& cal = *record->calendar;
    EXPECT_EQ(cal.start, "2017-02-13T20:56:28.536+00:00");
    EXPECT_EQ(cal.end, "2017-02-13T21:56:28.536+00:00");
    EXPECT_EQ(cal.location, "Room 5");
    // The busy-status value 2 reads as "busy".
    EXPECT_EQ(cal.busy_status, "busy");
    EXPECT_FALSE(cal.all_day);
    // The organizer comes from the sender property 0x0C1F and the attendees from the recipient
    // table's SMTP addresses. The meeting URL is picked out of the body text.
    EXPECT_EQ(cal.organizer, "org@x.org");
    EXPECT_EQ(cal.attendees, (std::vector<std::string>{"ann@x.org"}));
    EXPECT_EQ(cal.categories, (std::vector<std::string>{"Red", "Blue"}));
    EXPECT_EQ(cal.meeting_url, "https://meet.example/abc");

    // A damaged map (entries pointing past the GUID and string streams)
    // only loses names.
    CfbWriter broken;
    // GUID index 9 lies beyond the two GUIDs written, and string offset 999 lies beyond the
    // 20-byte string stream, so neither entry resolves.
    named_map(broken, {{0x820D, false, 9, 0}, {999, true, 2, 1}});
    broken.add_stream(prop("001A", "001F"), utf16le("IPM.Appointment"));
    const MsgMessage m = read(broken);
    // The appointment class still yields a calendar, only with an empty start.
    ASSERT_TRUE(m.calendar.has_value());
    EXPECT_EQ(m.calendar->start, "");
    EXPECT_TRUE(m.categories.empty());
}

TEST(MsgProperties, ItemTypesFromMessageClass) {
    // The match ignores case and accepts a dotted suffix. IPM.TaskRequest shows that sharing the
    // leading text of IPM.Task is not enough. An unknown or empty class is email.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"IPM.Note", "email"},
        {"IPM.Appointment", "appointment"},
        {"ipm.appointment.Occurrence", "appointment"},
        {"IPM.Schedule.Meeting.Request", "meeting"},
        {"IPM.Schedule.Meeting.Canceled", "meeting"},
        {"IPM.Task", "task"},
        {"IPM.TaskRequest", "email"},
        {"", "email"},
    };
    for (const auto& [cls, type] : cases) EXPECT_EQ(msg_item_type(cls), type) << cls;
}

TEST(MsgProperties, AttachmentContentTypes) {
    CfbWriter w;
    const std::string a = "__attach_version1.0_#00000000/";
    // The attachment has a 0x3705 value, a long name and data in 0x3701. Its content_type comes
    // from the MIME property 0x370E.
    w.add_stream(a + "__properties_version1.0", property_stream(8, {{0x3705, kLong, 1}}));
    w.add_stream(a + prop("3707", "001F"), utf16le("report.pdf"));
    w.add_stream(a + prop("370E", "001F"), utf16le("application/pdf"));
    w.add_stream(a + prop("3701", "0102"), "%PDF-1.4");
    auto cfb = CompoundFile::open_memory(w.build());
    ASSERT_TRUE(cfb.ok());
    const auto list = read_msg_attachments(*cfb);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].content_type, "application/pdf");
}

TEST(MailAddress, Choice) {
    using O = std::optional<std::string>;
    struct Case {
        AddressProperties p;
        O recipient, sender;
    };
    // Each row is SMTP address, address, address type and display name. A recipient tries the SMTP
    // field, then an address typed SMTP in any case or untyped but SMTP-like, then the display
    // name, then the raw address. A sender takes the raw address before the display name. Blank
    // strings count as absent, as the Fay row shows.
    const std::vector<Case> cases = {
        {{"a@x", "/O=X/CN=A", "EX", "Ann"}, "a@x", "a@x"},
        {{O{}, "b@x", "SMTP", "Bob"}, "b@x", "b@x"},
        {{O{}, "b@x", "smtp", O{}}, "b@x", "b@x"},
        {{O{}, "/O=X/CN=C", "EX", "Cy"}, "Cy", "/O=X/CN=C"},
        {{O{}, "/O=X/CN=D", O{}, O{}}, "/O=X/CN=D", "/O=X/CN=D"},
        {{O{}, "e@x", O{}, "Eve"}, "e@x", "e@x"},  // no type: looks like SMTP
        {{"  ", "", O{}, "Fay"}, "Fay", "Fay"},
        {{O{}, O{}, O{}, O{}}, O{}, O{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recipient_address(c.p), c.recipient);
        EXPECT_EQ(sender_address(c.p), c.sender);
    }
}

// The writer's .msg files read back field for field.
TEST(MsgWriter, RoundTrip) {
    MsgFileContent m;
    m.subject = "Embedded caf\u00e9";
    m.sender_address = "from@x.org";
    m.sender_name = "From";
    m.body = "Plain words";
    m.html = "<p>html</p>";
    m.message_id = "id@x";
    m.submit_time = kT1;
    // The triples are type, display name and address. Bob's directory-style address has no SMTP
    // form, so he reads back as his name. The nameless bcc reads back as its address.
    m.recipients = {{1, "Ann", "ann@x.org"}, {2, "Bob", "/O=X/CN=BOB"}, {3, "", "c@x.org"}};
    m.attachments = {{"a.txt", "text/plain", bytes_of("attached")}};
    auto bytes = write_msg_file(m);
    ASSERT_TRUE(bytes.ok());
    auto cfb = CompoundFile::open_memory(*bytes);
    ASSERT_TRUE(cfb.ok());
    const MsgMessage r = read_msg(*cfb);
    EXPECT_EQ(r.subject, m.subject);
    EXPECT_EQ(r.from, "from@x.org");
    EXPECT_EQ(r.to, (std::vector<std::string>{"ann@x.org"}));
    EXPECT_EQ(r.cc, (std::vector<std::string>{"Bob"}));
    EXPECT_EQ(r.bcc, (std::vector<std::string>{"c@x.org"}));
    EXPECT_EQ(r.body, "Plain words");
    EXPECT_EQ(r.html, "");  // the plain body ends the selection before HTML
    EXPECT_EQ(r.message_id, "id@x");
    EXPECT_EQ(r.date, "2017-02-13T20:56:28.536+00:00");
    const auto list = read_msg_attachments(*cfb);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "a.txt");
    EXPECT_EQ(list[0].content_type, "text/plain");
    EXPECT_EQ(list[0].data, bytes_of("attached"));

    // Without a plain body the HTML (stored as UTF-8 bytes) is the body.
    MsgFileContent html_only;
    html_only.html = "<p>caf\u00e9</p>";
    auto html_bytes = write_msg_file(html_only);
    ASSERT_TRUE(html_bytes.ok());
    auto html_cfb = CompoundFile::open_memory(*html_bytes);
    ASSERT_TRUE(html_cfb.ok());
    // The body is the HTML's text with its tags removed, and the é survives being stored as UTF-8.
    EXPECT_EQ(read_msg(*html_cfb).body, "caf\u00e9");

    // An RTF-only message keeps its RTF body.
    MsgFileContent rtf_only;
    // The \'e9 and \'80 escapes are decoded through the declared code page 1252, giving é and the
    // euro sign.
    rtf_only.rtf = "{\\rtf1\\ansi\\ansicpg1252 caf\\'e9 \\'80}";
    auto rtf_bytes = write_msg_file(rtf_only);
    ASSERT_TRUE(rtf_bytes.ok());
    auto rtf_cfb = CompoundFile::open_memory(*rtf_bytes);
    ASSERT_TRUE(rtf_cfb.ok());
    EXPECT_EQ(read_msg(*rtf_cfb).body, "caf\u00e9 \u20ac");
}

}  // namespace
}  // namespace corvel
