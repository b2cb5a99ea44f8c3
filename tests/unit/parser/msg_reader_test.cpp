// The .msg reader over fixtures built with the test compound-file writer:
// property decoding, every body stage, header fallbacks, attachments, errors.
#include "parser/msg_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base64_text.h"
#include "cfb_writer.h"
#include "lzfu_writer.h"
#include "note_texts.h"
#include "parser/msg_body.h"
#include "parser/msg_record.h"
#include "written_msg.h"

namespace corvel {
namespace {

using testing::bytes_of;
using testing::CfbWriter;
using testing::prop;
using testing::utf16le;

using testing::read;

// Test files go under the build's temporary directory, in a parser folder that is created when
// missing.
std::filesystem::path temp_file(const std::string& name) {
    std::filesystem::path dir = std::filesystem::path(CORVEL_TEST_TMP) / "parser";
    std::filesystem::create_directories(dir);
    return dir / name;
}

// Compresses text with zlib at its highest level. Adding 16 to the window bits gives a gzip
// wrapper instead of a zlib one. The buffer is deflateBound plus slack, so a single Z_FINISH call
// must finish the stream. EXPECT is used because gtest's ASSERT macros need a void function.
std::vector<std::uint8_t> deflate_bytes(std::string_view text, bool gzip) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS,
                           8, Z_DEFAULT_STRATEGY),
              Z_OK);
    std::vector<std::uint8_t> out(deflateBound(&zs, text.size()) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // total_out is the compressed length, and the unused rest of the buffer is dropped.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// 85 bytes, long enough for the scan stages below to accept it as a body, where shorter texts are
// passed over.
const std::string kLongBody =
    "A readable sentence that is comfortably longer than sixty bytes of text, for scoring.";

TEST(ReadStringProperty, DecodingRules) {
    CfbWriter w;
    // A BOM followed by text padded with NULs on both sides. The reader drops the BOM and the
    // NULs, leaving "Wide é".
    auto bom = utf16le("\uFEFF");
    auto wide = utf16le(std::string("\0\0Wide \xC3\xA9\0", 11));
    bom.insert(bom.end(), wide.begin(), wide.end());
    w.add_stream(prop("0037", "001F"), bom);
    // A Unicode (001F) stream and an 8-bit (001E) stream share one id, and the Unicode one is
    // read.
    w.add_stream(prop("0037", "001E"), "narrow loses");
    // This 8-bit string has NULs before and after it, and both are trimmed.
    w.add_stream(prop("0C1F", "001E"), std::string("\0narrow\0\0", 9));
    w.add_stream(prop("0E04", "001E"), "caf\xE9");  // windows-1252 without a code page
    // An unpaired high surrogate followed by x.
    w.add_stream(prop("0E03", "001F"), std::vector<std::uint8_t>{0x00, 0xD8, 'x', 0});
    w.add_stream("__attach_version1.0_#00000000/" + prop("3707", "001F"), utf16le("in storage"));
    auto cfb = CompoundFile::open_memory(w.build());
    ASSERT_TRUE(cfb.ok());
    EXPECT_EQ(read_string_property(*cfb, "__substg1.0_0037"), "Wide \xC3\xA9");
    EXPECT_EQ(read_string_property(*cfb, "__substg1.0_0C1F"), "narrow");
    EXPECT_EQ(read_string_property(*cfb, "__substg1.0_0E04"), "caf\xC3\xA9");
    // 8-bit strings follow the message's code page.
    EXPECT_EQ(read_string_property(*cfb, "__substg1.0_0E04", 1251), "caf\xD0\xB9");
    // The lone surrogate becomes U+FFFD, whose UTF-8 form leads the result.
    EXPECT_EQ(read_string_property(*cfb, "__substg1.0_0E03"), "\xEF\xBF\xBDx");
    // With no stream for 0x0E02 the result is nullopt, not an empty string.
    EXPECT_EQ(read_string_property(*cfb, "__substg1.0_0E02"), std::nullopt);
    EXPECT_EQ(read_string_property(*cfb, "__attach_version1.0_#00000000/__substg1.0_3707"),
              "in storage");
    // A path into a storage that does not exist also gives nullopt.
    EXPECT_EQ(read_string_property(*cfb, "__attach_version1.0_#00000009/__substg1.0_3707"),
              std::nullopt);
}

TEST(FindHeader, Rules) {
    const std::string block =
        "Received: from a\r\n\tby b\r\n"
        "Date: Mon, 1 Jan 2024\r\n  10:00:00 +0000\r\n"
        "X-Empty:\r\n"
        "DATE: second date ignored\r\n"
        "no colon line\r\n"
        " orphan continuation\r\n"
        "message-id:   <<id@x>>  \r\n"
        "Last: tail";
    // Names match without regard to case, and the first occurrence wins over the later DATE line.
    // A folded line joins its continuation with one space.
    EXPECT_EQ(find_header(block, "date"), "Mon, 1 Jan 2024 10:00:00 +0000");
    EXPECT_EQ(find_header(block, "Received"), "from a by b");
    // A header with nothing after the colon is present but empty, unlike a missing one.
    EXPECT_EQ(find_header(block, "X-Empty"), "");
    // Surrounding blanks are trimmed, but the angle brackets are left as they are.
    EXPECT_EQ(find_header(block, "Message-Id"), "<<id@x>>");
    // The last line is read even without a line ending.
    EXPECT_EQ(find_header(block, "LAST"), "tail");
    EXPECT_EQ(find_header(block, "Subject"), std::nullopt);
    EXPECT_EQ(find_header("", "Date"), std::nullopt);
}

TEST(ParseAddressList, Rules) {
    using V = std::vector<std::string>;
    // Parts are split at semicolons, and blank parts are dropped. A '<' followed later by '>'
    // yields the trimmed text between them, using the first such pair only; otherwise the whole
    // trimmed part is kept.
    const std::vector<std::pair<std::string, V>> cases = {
        {"Ann Example <ann@x.org>; ; Bob", {"ann@x.org", "Bob"}},
        {"  solo@x.org  ", {"solo@x.org"}},
        {"a > b <c", {"a > b <c"}},
        {"a > b < c@x > d", {"c@x"}},
        {"<first>x<second>", {"first"}},
        {";;", {}},
        {"", {}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(parse_address_list(in), out) << in;
}

TEST(ComputeThreadIds, Rules) {
    struct Case {
        std::string id, reply;
        std::vector<std::string> refs;
        std::string parent, thread;
    };
    // The parent is In-Reply-To, else the last reference. The thread root is the first reference,
    // else the parent, else the message's own id. With no ids at all, both are empty.
    const std::vector<Case> cases = {
        {"m", "r", {"a", "b"}, "r", "a"},
        {"m", "", {"a", "b"}, "b", "a"},
        {"m", "r", {}, "r", "r"},
        {"m", "", {}, "", "m"},
        {"", "", {}, "", ""},
    };
    for (const auto& c : cases) {
        ThreadIds ids = compute_thread_ids(c.id, c.reply, c.refs);
        EXPECT_EQ(ids.parent_id, c.parent) << c.id << c.reply;
        EXPECT_EQ(ids.thread_id, c.thread) << c.id << c.reply;
    }
}

// One body fixture, with the body and HTML text expected after reading.
struct BodyCase {
    const char* name;
    std::function<void(CfbWriter&)> fill;
    std::string body;
    std::string html;
};

// The cases move down the body stages in order: plain text, HTML, RTF text, compressed RTF, the
// named-property scan and the binary scan. Each stage takes over only when the stages before it
// found no words.
TEST(MsgBody, Stages) {
    const std::vector<BodyCase> cases = {
        {"plain text wins",
         [](CfbWriter& w) {
             w.add_stream(prop("1000", "001F"), utf16le("Plain body\r\n"));
             // When plain text is chosen it is kept as is, line break included, and html stays
             // empty.
             w.add_stream(prop("1013", "001F"), utf16le("<p>html</p>"));
         },
         "Plain body\r\n", ""},
        {"blank plain text gives way to html",
         [](CfbWriter& w) {
             w.add_stream(prop("1000", "001F"), utf16le(" \r\n "));
             // With blank plain text, the HTML is both kept and turned into text, and &nbsp;
             // becomes a space.
             w.add_stream(prop("1013", "001F"), utf16le("<p>From&nbsp;HTML</p>"));
         },
         "From HTML", "<p>From&nbsp;HTML</p>"},
        {"html without words gives way to rtf and is still kept",
         [](CfbWriter& w) {
             w.add_stream(prop("1000", "001F"), utf16le("   "));
             // Script content counts as no words, so RTF supplies the body. The HTML still fills
             // html.
             w.add_stream(prop("1013", "001E"), "<script>x()</script>");
             w.add_stream(prop("1008", "0102"), "{\\rtf1 RTF words}");
         },
         "RTF words", "<script>x()</script>"},
        {"html without words and nothing else keeps the blank plain text",
         [](CfbWriter& w) {
             w.add_stream(prop("1000", "001F"), utf16le("   "));
             // Nothing follows a wordless HTML here, so the blank plain text is the body.
             w.add_stream(prop("1013", "001E"), "<p></p>");
         },
         "   ", "<p></p>"},
        {"binary html stream through decode_text_bytes",
         [](CfbWriter& w) {
             auto bytes = utf16le("\uFEFF<b>Binary html \u00e9</b>");
             // This binary (0102) HTML stream starts with a UTF-16 BOM, which selects its
             // decoding.
             w.add_stream(prop("1013", "0102"), bytes);
         },
         "Binary html \xC3\xA9", "<b>Binary html \xC3\xA9</b>"},
        {"non-utf8 8-bit html read as windows-1252",
         [](CfbWriter& w) { w.add_stream(prop("1013", "001E"), "<p>caf\xE9</p>"); }, "caf\xC3\xA9",
         "<p>caf\xC3\xA9</p>"},
        {"rtf text",
         [](CfbWriter& w) {
             // The font table and control words are dropped, and \par leaves one space between the
             // words around it.
             w.add_stream(prop("1008", "0102"),
                          "{\\rtf1{\\fonttbl{\\f0 Arial;}}RTF text\\par next}");
         },
         "RTF text next", ""},
        {"rtf text in utf-16",
         [](CfbWriter& w) { w.add_stream(prop("1008", "001F"), utf16le("{\\rtf1 wide \u00e9}")); },
         "wide \xC3\xA9", ""},
        {"blank rtf text falls to compressed rtf",
         [](CfbWriter& w) {
             // An RTF stream with no words gives way to the compressed RTF in 0x1009.
             w.add_stream(prop("1008", "0102"), "{\\rtf1 }");
             w.add_stream(prop("1009", "0102"),
                          testing::lzfu_compress("{\\rtf1\\ansi{\\fonttbl;}Compressed body\\par}"));
         },
         "Compressed body", ""},
        {"unknown compression type skipped, next type tried",
         [](CfbWriter& w) {
             auto bad = testing::lzfu_compress("{\\rtf1 bad}");
             // Byte 8 falls in the compressed-RTF header's type field, so an unknown type is
             // written there. That stream is skipped, and the 001F stream built by mela_stream is
             // tried next.
             bad[8] = 'Z';
             w.add_stream(prop("1009", "0102"), bad);
             w.add_stream(prop("1009", "001F"),
                          testing::mela_stream(bytes_of("{\\rtf1 Uncompressed body}")));
         },
         "Uncompressed body", ""},
        {"named property gzip json chat",
         [](CfbWriter& w) {
             // A gzip'd JSON chat: the message content loses its div tags, and the type follows on
             // a new line.
             const std::string json = R"({"messages":[{"id":"abc","content":"<div>)" + kLongBody +
                                      R"(</div>"}],"type":"chat"})";
             w.add_stream(prop("8001", "0102"), deflate_bytes(json, true));
         },
         kLongBody + "\nchat", ""},
        {"named property zlib",
         [](CfbWriter& w) { w.add_stream(prop("8004", "0102"), deflate_bytes(kLongBody, false)); },
         kLongBody, ""},
        {"named property base64 with line breaks",
         [](CfbWriter& w) {
             // The 85-byte text plus "!!!" makes 88 bytes, which encode to 120 base64 characters.
             std::string b64 = testing::base64(kLongBody + "!!!");  // 88 input bytes -> 120 chars
             // After the first two-character insert, offset 82 is the original offset 80, so each
             // break follows 40 encoded characters.
             b64.insert(40, "\r\n");
             b64.insert(82, "\r\n");
             w.add_stream(prop("801F", "0102"), b64);
         },
         kLongBody + "!!!", ""},
        {"named property utf-16",
         [](CfbWriter& w) { w.add_stream(prop("0FF9", "0102"), utf16le(kLongBody + " \u00e9")); },
         kLongBody + " \xC3\xA9", ""},
        {"longest readable named candidate wins over noise",
         [](CfbWriter& w) {
             // The 300 control bytes are unreadable noise and the 10-byte "short text" is too
             // short. The 85-byte text wins once its blanks are trimmed.
             w.add_stream(prop("8017", "001F"), std::string(300, '\x01'));
             w.add_stream(prop("8019", "001E"), "  " + kLongBody + "  ");
             w.add_stream(prop("801A", "001E"), "short text");
         },
         kLongBody, ""},
        {"equal length candidates keep the first in walk order",
         [](CfbWriter& w) {
             w.add_stream(prop("8020", "001E"), "First " + kLongBody);
             // Both texts are 6 + 85 = 91 bytes, and the one whose stream is met first is kept.
             w.add_stream(prop("8021", "001E"), "Later " + kLongBody);
         },
         "First " + kLongBody, ""},
        {"binary scan of an unknown property, html stripped",
         [](CfbWriter& w) {
             // The scan here takes the 0xABCD stream and strips its HTML tags, so its text becomes
             // the body. The 0x8002 stream is passed over because its text is too short.
             w.add_stream(prop("ABCD", "0102"), "<p>" + kLongBody + "</p>");
             w.add_stream(prop("8002", "0102"), "too short for the named scan marker list");
         },
         kLongBody, ""},
        {"binary scan prefers more readable text over longer noise",
         [](CfbWriter& w) {
             std::vector<std::uint8_t> noise(400);
             for (std::size_t i = 0; i < noise.size(); ++i)
                 noise[i] = static_cast<std::uint8_t>(i * 37);
             w.add_stream(prop("AAAA", "0102"), noise);
             w.add_stream(prop("BBBB", "0102"), kLongBody);
         },
         kLongBody, ""},
        {"scans skip streams over 512 KiB",
         [](CfbWriter& w) {
             std::string big;
             while (big.size() <= kScanStreamLimit) big += kLongBody;
             w.add_stream(prop("8001", "0102"), big);
             w.add_stream(prop("CCCC", "0102"), big);
         },
         "", ""},
        {"scans open names from the root only",
         [](CfbWriter& w) {
             // Streams inside a recipient storage are not scanned, so the body stays empty.
             w.add_stream("__recip_version1.0_#00000000/" + prop("0FFF", "0102"), kLongBody);
             w.add_stream("__recip_version1.0_#00000000/" + prop("DDDD", "0102"), kLongBody);
         },
         "", ""},
        {"named scan with blank best keeps the provisional body",
         [](CfbWriter& w) {
             w.add_stream(prop("1000", "001E"), "\r\n");
             // The 80 blanks are the best named candidate but are blank, so the provisional "\r\n"
             // is kept. The binary stream 0xEEEE does not replace it either.
             w.add_stream(prop("8022", "001E"), std::string(80, ' '));
             w.add_stream(prop("EEEE", "0102"), kLongBody);
         },
         "\r\n", ""},
    };
    for (const auto& c : cases) {
        CfbWriter w;
        // Every fixture also has a subject, which no stage takes as the body, as the empty results
        // further down show.
        w.add_stream(prop("0037", "001F"), utf16le("subject"));
        c.fill(w);
        MsgMessage msg = read(w);
        EXPECT_EQ(msg.body, c.body) << c.name;
        EXPECT_EQ(msg.html, c.html) << c.name;
    }
}

// A body that could be read only in part, or not at all, says so in the
// message's notes; a whole body says nothing.
TEST(MsgBody, LossesAreNoted) {
    // The long body written twice gives a compressed stream that still decodes in part after its
    // last 20 bytes are cut.
    const std::string rtf = "{\\rtf1\\ansi " + kLongBody + " " + kLongBody + "\\par}";
    auto cut = testing::lzfu_compress(rtf);
    cut.resize(cut.size() - 20);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> stream;
        std::vector<std::string> notes;
    } cases[] = {
        {"whole", testing::lzfu_compress(rtf), {}},
        {"cut short", cut, {"compressed RTF body read in part: "}},
        {"no header", bytes_of("LZ"), {"compressed RTF body unreadable: no valid header"}},
        {"empty stream", {}, {}},
    };
    for (const Case& c : cases) {
        CfbWriter w;
        w.add_stream(prop("1009", "0102"), c.stream);
        const MsgMessage msg = read(w);
        ASSERT_EQ(msg.notes.size(), c.notes.size()) << c.name;
        for (std::size_t i = 0; i < c.notes.size(); ++i) {
            // rfind at position 0 checks only that each note starts with the expected text. The
            // partial-read note ends in a colon and goes on after it.
            EXPECT_EQ(msg.notes[i].text.rfind(c.notes[i], 0), 0u)
                << c.name << ": " << msg.notes[i].text;
        }
    }
}

TEST(MsgHeaders, PropertiesAndHeaderFallbacks) {
    // A folded Date and References, doubled brackets on Message-Id, and a second Date that must be
    // ignored.
    const std::string headers =
        "Date: Tue, 2 Jan 2024\r\n 08:00:00 +0100\r\n"
        "Message-Id: <<root@x>>\r\n"
        "In-Reply-To: <parent@x>\r\n"
        "References: <a@x>\r\n <b@x>\r\n"
        "Date: later ignored\r\n";
    {
        CfbWriter w;
        w.add_stream(prop("007D", "001F"), utf16le(headers));
        MsgMessage msg = read(w);
        EXPECT_EQ(msg.date, "2024-01-02T08:00:00+01:00");
        // One pair of brackets is removed from Message-Id, leaving the inner pair.
        EXPECT_EQ(msg.message_id, "<root@x>");
        EXPECT_EQ(msg.in_reply_to, "parent@x");
        EXPECT_EQ(msg.references, (std::vector<std::string>{"a@x", "b@x"}));
    }
    {
        // Properties win; an empty date property is still used.
        CfbWriter w;
        w.add_stream(prop("007D", "001F"), utf16le(headers));
        // An empty 0x0039 stream still outranks the header's Date, so the date is empty.
        w.add_stream(prop("0039", "001F"), std::vector<std::uint8_t>{});
        w.add_stream(prop("1035", "001E"), " <prop@x> ");
        // An empty In-Reply-To property likewise overrides the header's value.
        w.add_stream(prop("1042", "001F"), utf16le(""));
        // References without angle brackets stay one whole entry.
        w.add_stream(prop("1039", "001E"), "no brackets here");
        MsgMessage msg = read(w);
        EXPECT_EQ(msg.date, "");
        EXPECT_EQ(msg.message_id, "prop@x");
        EXPECT_EQ(msg.in_reply_to, "");
        EXPECT_EQ(msg.references, (std::vector<std::string>{"no brackets here"}));
    }
    {
        CfbWriter w;
        w.add_stream(prop("0037", "001E"), "Subj\xE9");  // windows-1252 (no code page given)
        w.add_stream(prop("0C1F", "001F"), utf16le("sender@x.org"));
        // The display To list is split like parse_address_list, while Cc holds a single address.
        w.add_stream(prop("0E04", "001F"), utf16le("Ann <ann@x.org>; ; Bob"));
        w.add_stream(prop("0E03", "001E"), "cc@x.org");
        w.add_stream(prop("0E02", "001E"), "Hidden <h@x.org>; Other");
        MsgMessage msg = read(w);
        EXPECT_EQ(msg.subject, "Subj\xC3\xA9");
        EXPECT_EQ(msg.from, "sender@x.org");
        EXPECT_EQ(msg.to, (std::vector<std::string>{"ann@x.org", "Bob"}));
        EXPECT_EQ(msg.cc, (std::vector<std::string>{"cc@x.org"}));
        // Without a recipient table the display lists are used, bcc unsplit.
        EXPECT_EQ(msg.bcc, (std::vector<std::string>{"Hidden <h@x.org>; Other"}));
        EXPECT_TRUE(msg.message_id.empty());
        EXPECT_TRUE(msg.references.empty());
    }
    {
        // The recipient table's display names stand beside the addresses;
        // a name that only repeats its address is none.
        CfbWriter w;
        const std::string r = "__recip_version1.0_#0000000";
        // Adds a recipient row with its type, SMTP address and display name.
        auto row = [&](int n, std::uint32_t type, const char* smtp, const char* name) {
            const std::string storage = r + std::to_string(n) + "/";
            w.add_stream(storage + "__properties_version1.0",
                         testing::property_stream(8, {{0x0C15, 0x0003, type}}));
            w.add_stream(storage + prop("39FE", "001F"), utf16le(smtp));
            w.add_stream(storage + prop("3001", "001F"), utf16le(name));
        };
        row(0, 1, "ann@x.org", "Ann \u00c5berg");
        // This cc name only repeats its address, so cc_names holds an empty string for it.
        row(1, 2, "cc@x.org", "cc@x.org");
        // Names are trimmed, and to_names follows the order of the To rows.
        row(2, 3, "hid@x.org", " Hidden One ");
        row(3, 1, "bob@x.org", "Bob");
        w.add_stream(prop("5D01", "001F"), utf16le("me@x.org"));
        // The 0x5D01 SMTP address wins over this directory name, and 0x0C1A gives from_name.
        w.add_stream(prop("0C1F", "001F"), utf16le("/O=ORG/CN=ME"));
        w.add_stream(prop("0C1A", "001F"), utf16le("Me Myself"));
        MsgMessage msg = read(w);
        EXPECT_EQ(msg.from, "me@x.org");
        EXPECT_EQ(msg.from_name, "Me Myself");
        EXPECT_EQ(msg.to, (std::vector<std::string>{"ann@x.org", "bob@x.org"}));
        EXPECT_EQ(msg.to_names, (std::vector<std::string>{"Ann \u00c5berg", "Bob"}));
        EXPECT_EQ(msg.cc_names, (std::vector<std::string>{""}));
        EXPECT_EQ(msg.bcc, (std::vector<std::string>{"hid@x.org"}));
        EXPECT_EQ(msg.bcc_names, (std::vector<std::string>{"Hidden One"}));
    }
}

// Seven attachment storages, of which five are read back. Storage 3 has no data and storage 4 has
// empty data, and both are dropped.
CfbWriter attachment_fixture() {
    CfbWriter w;
    w.add_stream(prop("0037", "001F"), utf16le("With attachments"));
    const std::string a = "__attach_version1.0_#0000000";
    // Storage 0 has both a long (0x3707) and a short (0x3704) name, and the long one is used.
    w.add_stream(a + "0/" + prop("3707", "001F"), utf16le("Long name.docx"));
    w.add_stream(a + "0/" + prop("3704", "001F"), utf16le("LONGNA~1.DOC"));
    w.add_stream(a + "0/" + prop("3701", "0102"), std::vector<std::uint8_t>(5000, 0xAB));
    w.add_stream(a + "1/" + prop("3704", "001E"), "short.txt");
    w.add_stream(a + "1/" + prop("3701", "0102"), "short data");
    // Storage 2 has data but no name, so it gets the default name attachment.bin.
    w.add_stream(a + "2/" + prop("3701", "0102"), "nameless");
    w.add_stream(a + "3/" + prop("3707", "001F"), utf16le("no data.bin"));
    w.add_stream(a + "4/" + prop("3707", "001F"), utf16le("empty.bin"));
    w.add_stream(a + "4/" + prop("3701", "0102"), std::vector<std::uint8_t>{});
    w.add_stream(a + "5/" + prop("3707", "001F"), utf16le("embedded.msg"));
    // The 0x3705 value 5 and the 000D storage under 0x3701 mark an embedded message. Its property
    // stream uses the 24-byte embedded header.
    w.add_stream(a + "5/__properties_version1.0",
                 testing::property_stream(8, {{0x3705, 0x0003, 5}}));
    w.add_stream(a + "5/" + prop("3701", "000D") + "/__properties_version1.0",
                 testing::property_stream(24, {{0x0039, 0x0040, 0x01D2860A00000000}}));
    w.add_stream(a + "5/" + prop("3701", "000D") + "/" + prop("0037", "001F"), utf16le("inner"));
    w.add_stream(a + "6/" + prop("3707", "001F"), utf16le("text.txt"));
    // Data stored as a Unicode string stream is kept as its raw bytes.
    w.add_stream(a + "6/" + prop("3701", "001F"), utf16le("wide"));
    return w;
}

TEST(MsgAttachments, NamesDataAndDrops) {
    auto cfb = CompoundFile::open_memory(attachment_fixture().build());
    ASSERT_TRUE(cfb.ok());
    std::vector<MsgAttachment> list = read_msg_attachments(*cfb);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].name, "Long name.docx");
    EXPECT_EQ(list[0].data, std::vector<std::uint8_t>(5000, 0xAB));
    EXPECT_EQ(list[1].name, "short.txt");
    EXPECT_EQ(list[1].data, bytes_of("short data"));
    EXPECT_EQ(list[2].name, "attachment.bin");
    // The embedded message storage becomes a .msg file of its own.
    EXPECT_EQ(list[3].name, "embedded.msg");
    auto inner = CompoundFile::open_memory(list[3].data);
    ASSERT_TRUE(inner.ok());
    const MsgMessage inner_msg = read_msg(*inner);
    EXPECT_EQ(inner_msg.subject, "inner");
    // Its property stream header was widened to a top-level message's.
    EXPECT_EQ(inner_msg.date, "2017-02-13T15:01:05.496064+00:00");
    EXPECT_EQ(list[4].name, "text.txt");
    EXPECT_EQ(list[4].data, utf16le("wide"));  // bytes as stored
}

// An "\1Ole10Native" stream packaging `data` as `file`.
std::vector<std::uint8_t> ole_package(std::string_view file, std::string_view data) {
    // The stream is a 32-bit size and then the body it counts. The body is a two-byte value, the
    // file label and a path as NUL-ended texts, and a fixed word. Then come 2, the byte length of
    // the NUL-ended "t", then "t" itself, and finally the data after its own 32-bit size.
    std::vector<std::uint8_t> body{2, 0};
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto put_text = [&](std::string_view t) {
        body.insert(body.end(), t.begin(), t.end());
        body.push_back(0);
    };
    put_text(file);
    put_text(std::string("C:\\in\\") + std::string(file));
    put32(0x00030000);
    put32(2);
    put_text("t");
    put32(static_cast<std::uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    std::vector<std::uint8_t> out;
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(MsgAttachments, OleObjectsGiveTheFileTheyCarry) {
    CfbWriter w;
    const std::string a = "__attach_version1.0_#0000000";
    const std::string object = "/" + prop("3701", "000D") + "/";
    // The 0x3705 value 6 on each storage marks an OLE object whose parts live in the 000D storage
    // under 0x3701.
    const auto ole_method = testing::property_stream(8, {{0x3705, 0x0003, 6}});
    // A package without a name of its own: the packaged file's name.
    w.add_stream(a + "0/__properties_version1.0", ole_method);
    w.add_stream(a + "0" + object + "\001Ole10Native", ole_package("plan.txt", "the plan"));
    // The attachment's own long name wins over the package's.
    w.add_stream(a + "1/__properties_version1.0", ole_method);
    w.add_stream(a + "1/" + prop("3707", "001F"), utf16le("Plan (final).txt"));
    w.add_stream(a + "1" + object + "\001Ole10Native", ole_package("p.txt", "final plan"));
    // Another server's native data is kept as it is, with a note.
    w.add_stream(a + "2/__properties_version1.0", ole_method);
    // The size prefix 5 is followed only by "abcde", with none of the package fields, so the bytes
    // are kept as native data.
    w.add_stream(a + "2" + object + "\001Ole10Native", std::string_view("\x05\0\0\0abcde", 9));
    // A Word document kept as the object's storage is a .doc file.
    w.add_stream(a + "3/__properties_version1.0", ole_method);
    // Storage 3 has CompObj and WordDocument streams and is repacked as a compound file of its
    // own.
    w.add_stream(a + "3" + object + "\001CompObj", "x");
    w.add_stream(a + "3" + object + "WordDocument", "y");
    // An object with neither native data nor a document is named in a note
    // by the kind its CompObj stream gives.
    std::string comp_obj(28, '\0');
    // After 28 zero bytes come a length of 19 and the 19 bytes of "Paintbrush Picture" with its
    // NUL, 23 bytes in all.
    comp_obj += std::string("\x13\0\0\0Paintbrush Picture\0", 23);
    w.add_stream(a + "4/__properties_version1.0", ole_method);
    w.add_stream(a + "4" + object + "\001CompObj", std::string_view(comp_obj));
    // Native data that is a picture file is that file.
    w.add_stream(a + "5/__properties_version1.0", ole_method);
    // Native data of 6 bytes that starts with BM is taken as a bitmap and named .bmp.
    w.add_stream(a + "5" + object + "\001Ole10Native", std::string_view("\x06\0\0\0BMxxxx", 10));
    auto cfb = CompoundFile::open_memory(w.build());
    ASSERT_TRUE(cfb.ok());
    std::vector<Note> notes;
    // notes collects the losses. Attachment numbers in the notes count from one, so storages 2 and
    // 4 appear as attachments 3 and 5.
    const std::vector<MsgAttachment> list = read_msg_attachments(*cfb, &notes);
    // Storage 4 holds no file and is not kept, leaving five of the six.
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].name, "plan.txt");
    EXPECT_EQ(list[0].data, bytes_of("the plan"));
    EXPECT_EQ(list[1].name, "Plan (final).txt");
    EXPECT_EQ(list[1].data, bytes_of("final plan"));
    EXPECT_EQ(list[2].name, "ole-object.bin");
    EXPECT_EQ(list[2].data, bytes_of("abcde"));
    EXPECT_EQ(list[3].name, "ole-object.doc");
    auto doc = CompoundFile::open_memory(list[3].data);
    ASSERT_TRUE(doc.ok());
    CfbStreamRead word = doc->read_stream("WordDocument");
    ASSERT_TRUE(word.ok());
    EXPECT_EQ(word.data, bytes_of("y"));
    EXPECT_EQ(list[4].name, "ole-object.bmp");
    EXPECT_EQ(list[4].data, bytes_of("BMxxxx"));
    EXPECT_EQ(note_texts(notes),
              (std::vector<std::string>{
                  "unsupported: attachment 3: OLE object (unknown kind) kept as its native data, "
                  "ole-object.bin",
                  "unsupported: attachment 5: OLE object (Paintbrush Picture) holds no file; not "
                  "kept"}));
    for (const Note& note : notes) EXPECT_EQ(note.loss, ErrorKind::unsupported) << note.text;
}

TEST(MsgRecord, BuildsTheEmailRecord) {
    CfbWriter w = attachment_fixture();
    // The attachment fixture plus header properties, so the record carries both.
    w.add_stream(prop("0C1F", "001E"), "from@x.org");
    w.add_stream(prop("0C1A", "001F"), utf16le("Zo\u00eb From"));
    w.add_stream(prop("0E04", "001E"), "\"To One\" <one@x.org>; two@x.org");
    w.add_stream(prop("0E02", "001E"), "Secret <s@x.org>");
    w.add_stream(prop("1000", "001E"), "Hello");
    w.add_stream(prop("1035", "001E"), "<me@x>");
    w.add_stream(prop("1039", "001E"), "<root@x> <mid@x>");
    const auto path = temp_file("record.msg");
    w.write(path);
    auto record = read_msg_record(path);
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_EQ(record->item_type, "email");
    EXPECT_EQ(record->subject, "With attachments");
    EXPECT_EQ(record->from, "from@x.org");
    EXPECT_EQ(record->to, (std::vector<std::string>{"one@x.org", "two@x.org"}));
    // Display names beside the addresses, one per address.
    EXPECT_EQ(record->from_name, "Zo\u00eb From");
    // A quoted display name loses its quotes, and a bare address gets an empty name so the lists
    // stay aligned.
    EXPECT_EQ(record->to_names, (std::vector<std::string>{"To One", ""}));
    EXPECT_EQ(record->bcc, (std::vector<std::string>{"Secret <s@x.org>"}));
    EXPECT_EQ(record->body, "Hello");
    EXPECT_EQ(record->message_id, "me@x");
    // The parent is the last reference and the thread the first, as compute_thread_ids gives them.
    EXPECT_EQ(record->parent_id, "mid@x");
    EXPECT_EQ(record->thread_id, "root@x");
    EXPECT_EQ(record->raw_attachments.size(), 5u);
    EXPECT_TRUE(record->file_path.empty());  // the dispatcher names the file
    EXPECT_TRUE(record->notes.empty());
    EXPECT_TRUE(record->folder_path.empty());
    EXPECT_FALSE(record->calendar.has_value());

    CfbWriter bare;
    bare.add_stream(prop("1000", "001E"), "x");
    bare.write(temp_file("bare.msg"));
    auto plain = read_msg_record(temp_file("bare.msg"));
    ASSERT_TRUE(plain.ok());
    EXPECT_TRUE(plain->bcc.empty());
    EXPECT_TRUE(plain->raw_attachments.empty());
}

TEST(MsgErrors, OpenFailures) {
    // A missing file fails with the system's error text after "open error: ".
    auto missing = read_msg(temp_file("does-not-exist.msg"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "open error: No such file or directory");
    auto missing_att = read_msg_attachments(temp_file("does-not-exist.msg"));
    ASSERT_FALSE(missing_att.ok());
    EXPECT_EQ(missing_att.error(), "open error: No such file or directory");

    const auto text = temp_file("plain.msg");
    std::ofstream(text) << "this is not a compound file at all, just text\n";
    for (const std::string& error : {read_msg(text).error(), read_msg_attachments(text).error(),
                                     read_msg_record(text).error()}) {
        // Text that is not a compound file makes every entry point fail with "cfb open error: "
        // followed by some detail.
        EXPECT_EQ(error.rfind("cfb open error: ", 0), 0u) << error;
        EXPECT_GT(error.size(), std::string("cfb open error: ").size());
    }
}

TEST(MsgErrors, TruncatedAndCorruptFilesDoNotCrash) {
    CfbWriter w = attachment_fixture();
    w.add_stream(prop("1009", "0102"), testing::lzfu_compress("{\\rtf1 body}"));
    const std::vector<std::uint8_t> image = w.build();
    for (std::size_t keep :
         {std::size_t{512}, std::size_t{1024}, image.size() / 2, image.size() - 1}) {
        std::vector<std::uint8_t> cut(image.begin(), image.begin() + static_cast<long>(keep));
        auto cfb = CompoundFile::open_memory(cut);
        if (!cfb.ok()) continue;
        (void)read_msg(*cfb);
        (void)read_msg_attachments(*cfb);
    }
    // Flip bytes across the directory and FAT areas. libgsf complains about
    // such files through GLib logging; none of that may reach stderr.
    ::testing::internal::CaptureStderr();
    // Every 97th byte from 512 on is flipped, one at a time, each in a fresh copy of the image.
    for (std::size_t at = 512; at < image.size(); at += 97) {
        std::vector<std::uint8_t> bad = image;
        bad[at] ^= 0xFF;
        auto cfb = CompoundFile::open_memory(bad);
        if (!cfb.ok()) continue;
        (void)read_msg(*cfb);
        (void)read_msg_attachments(*cfb);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(MsgBodyHelpers, InflateIsBounded) {
    // One MiB of zeros compresses to very little, so this checks the limit on output rather than
    // on input.
    const std::string zeros(1 << 20, '\0');
    auto packed = deflate_bytes(zeros, true);
    // A limit equal to the output size succeeds, and one byte less is refused.
    EXPECT_EQ(inflate_bounded(packed, true, 1 << 20)->size(), zeros.size());
    EXPECT_EQ(inflate_bounded(packed, true, (1 << 20) - 1), std::nullopt);
    packed.resize(packed.size() / 2);  // truncated stream
    // A truncated stream is refused even under a limit twice the size of the output.
    EXPECT_EQ(inflate_bounded(packed, true, 1 << 21), std::nullopt);
}

}  // namespace
}  // namespace corvel
