// Internet mail through GMime: headers, addresses, dates, identifiers,
// body choice, attachments and attached messages, and hostile structure.
#include "parser/mime_message.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "note_texts.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;

// A message as a mail client writes it: encoded words, a quoted-printable
// Latin-1 body with its HTML alternative, a base64 attachment, an inline
// image with a name and an attached message.
const char* kMessage =
    "From: =?utf-8?q?J=C3=B6rg_M=C3=BCller?= <joerg@example.com>\r\n"
    "To: Anna <anna@example.com>, bob@example.com, Team: carl@example.com, dora@example.com;\r\n"
    "Cc: =?iso-8859-1?q?Caf=E9?= <cafe@example.com>\r\n"
    "Bcc: hidden@example.com\r\n"
    "Subject: =?utf-8?b?R3LDvMOfZQ==?= zum Quartal\r\n"
    "Date: Fri, 01 Mar 2024 09:30:00 +0100\r\n"
    "Message-ID: <third@example.com>\r\n"
    "In-Reply-To: <second@example.com> (sent by Anna)\r\n"
    "References: <first@example.com>\r\n <second@example.com>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\r\n"
    "\r\n"
    "--alt\r\n"
    "Content-Type: text/plain; charset=iso-8859-1\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Gr=FC=DFe aus K=F6ln\r\n"
    "--alt\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>Gr\xC3\xBC\xC3\x9F"
    "e <b>HTML</b></p>\r\n"
    "--alt--\r\n"
    "--outer\r\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQ=\r\n"
    "--outer\r\n"
    "Content-Type: image/png; name=\"logo.png\"\r\n"
    "Content-Disposition: inline\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw==\r\n"
    "--outer\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "From: inner@example.com\r\n"
    "Subject: Forwarded note\r\n"
    "\r\n"
    "inner body\r\n"
    "--outer--\r\n";

fs::path put(const std::string& name, std::string_view bytes) {
    // Every test shares this directory and it is never cleared. Names are unique per test, so
    // files are simply overwritten.
    fs::path dir = fs::path(CORVEL_TEST_TMP) / "mime";
    fs::create_directories(dir);
    // write with an explicit size keeps any byte, including NUL, that a C-string insertion would
    // stop at.
    std::ofstream(dir / name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return dir / name;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(EmlRecord, HeadersBodyAndAttachments) {
    auto record = read_eml_record(put("full.eml", kMessage), "in/full.eml");
    ASSERT_TRUE(record) << record.error();
    const ItemRecord& r = *record;
    EXPECT_EQ(r.item_type, "email");
    // The encoded word is decoded to UTF-8 and joined with the plain text after it.
    EXPECT_EQ(r.subject,
              "Gr\xC3\xBC\xC3\x9F"
              "e zum Quartal");
    EXPECT_EQ(r.from, "joerg@example.com");
    // The group "Team: ...;" is flattened into its member addresses, and display names are
    // dropped.
    EXPECT_EQ(r.to, (std::vector<std::string>{"anna@example.com", "bob@example.com",
                                              "carl@example.com", "dora@example.com"}));
    EXPECT_EQ(r.cc, std::vector<std::string>{"cafe@example.com"});
    EXPECT_EQ(r.bcc, std::vector<std::string>{"hidden@example.com"});
    // The local time and its +0100 offset are kept as given, written in RFC 3339 form rather than
    // converted to UTC.
    EXPECT_EQ(r.date, "2024-03-01T09:30:00+01:00");
    EXPECT_EQ(r.message_id, "third@example.com");
    // The parenthesised comment after the identifier is dropped, and so are the angle brackets.
    EXPECT_EQ(r.in_reply_to, "second@example.com");
    EXPECT_EQ(r.references, (std::vector<std::string>{"first@example.com", "second@example.com"}));
    // The parent is the In-Reply-To id, and the thread is the first entry of the folded References
    // list.
    EXPECT_EQ(r.parent_id, "second@example.com");
    EXPECT_EQ(r.thread_id, "first@example.com");
    // The line break before a boundary belongs to the boundary.
    EXPECT_EQ(r.body,
              "Gr\xC3\xBC\xC3\x9F"
              "e aus K\xC3\xB6ln");
    EXPECT_NE(r.body_html.find("<b>HTML</b>"), std::string::npos);
    EXPECT_EQ(r.file_path, "in/full.eml");

    // The named inline image counts as an attachment. The parts of multipart/alternative do not.
    ASSERT_EQ(r.raw_attachments.size(), 3u);
    EXPECT_EQ(r.raw_attachments[0].name, "report.pdf");
    EXPECT_EQ(text_of(r.raw_attachments[0].data), "%PDF-1.4");
    EXPECT_EQ(r.raw_attachments[1].name, "logo.png");
    // An attached message without a file name is named after its Subject plus ".eml".
    EXPECT_EQ(r.raw_attachments[2].name, "Forwarded note.eml");
    // The attached message travels whole and is read again as mail.
    auto inner = read_eml_record(put("inner.eml", text_of(r.raw_attachments[2].data)), "inner.eml");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->subject, "Forwarded note");
    EXPECT_EQ(inner->body, "inner body");
}

TEST(EmlRecord, HtmlOnlyBodyBecomesText) {
    // windows-1252 \xE9 must become UTF-8. The entity is decoded, and tags and the script's
    // content are dropped.
    auto record = read_mime_bytes_record(
        "Subject: h\nContent-Type: text/html; charset=windows-1252\n\n<p>caf\xE9 &amp; "
        "bar</p><script>x</script>\n",
        "m");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->body, "caf\xC3\xA9 & bar");
    // Without Date, Message-ID or References headers, both fields stay empty.
    EXPECT_EQ(record->date, "");
    EXPECT_EQ(record->thread_id, "");
}

TEST(EmlRecord, MalformedInputGivesARecordOrAnError) {
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
    };
    // Each level opens a new multipart inside the previous boundary and none is closed, which
    // gives 3000 nested levels.
    std::string deep = "Subject: deep\nContent-Type: multipart/mixed; boundary=\"b0\"\n\n";
    for (int i = 1; i < 3000; ++i) {
        deep += "--b" + std::to_string(i - 1) + "\nContent-Type: multipart/mixed; boundary=\"b" +
                std::to_string(i) + "\"\n\n";
    }
    deep += "--b2999\nContent-Type: text/plain\n\nbottom\n";
    const std::vector<Case> cases = {
        {"missing boundary", "Subject: x\nContent-Type: multipart/mixed\n\nstuff\n", true},
        {"bad base64",
         "Subject: x\nContent-Type: multipart/mixed; boundary=q\n\n--q\nContent-Type: "
         "application/pdf; "
         "name=a.pdf\nContent-Transfer-Encoding: base64\n\n!!**@@\n",
         true},
        {"endless header", "X-Long: " + std::string(2'000'000, 'a') + "\nSubject: s\n\nbody\n",
         true},
        {"nested 3000 deep", deep, true},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        auto record = read_mime_bytes_record(c.bytes, "m");
        EXPECT_EQ(static_cast<bool>(record), c.ok) << c.name;
    }
    auto deep_record = read_mime_bytes_record(deep, "m");
    ASSERT_TRUE(deep_record);
    // At 3000 levels the record still holds its top-level Subject.
    EXPECT_EQ(deep_record->subject, "deep");
    // Every level GMime builds is walked (the stack is the walk's own): text
    // a hundred levels down is still the body.
    std::string hundred = "Subject: deep\nContent-Type: multipart/mixed; boundary=\"b0\"\n\n";
    for (int i = 1; i < 100; ++i) {
        hundred += "--b" + std::to_string(i - 1) + "\nContent-Type: multipart/mixed; boundary=\"b" +
                   std::to_string(i) + "\"\n\n";
    }
    hundred += "--b99\nContent-Type: text/plain\n\nbottom\n";
    auto hundred_record = read_mime_bytes_record(hundred, "m");
    ASSERT_TRUE(hundred_record);
    // No closing boundary follows "bottom", so its trailing newline stays in the body. At depth
    // 100 no limit note is added.
    EXPECT_EQ(hundred_record->body, "bottom\n");
    EXPECT_TRUE(hundred_record->notes.empty());
}

TEST(EmlRecord, LongBodiesAreDecodedOnlyUpToTheCap) {
    // 3000 characters of body in each transfer encoding and character set;
    // with a cap of 1000 bytes the body is the decoded text's first 1000
    // bytes, and the record carries the limit note.
    std::string plain;
    // Each unit is 10 bytes in Latin-1 and 11 in UTF-8, so the decoded body is 3300 bytes.
    for (int i = 0; i < 300; ++i) plain += "caf\xE9 words";  // 10 characters, 11 in UTF-8
    std::string qp;
    // Each unit is 12 encoded bytes that decode to the same 10 Latin-1 bytes as above.
    for (int i = 0; i < 300; ++i) qp += "caf=E9 words";
    std::string base64_lines;
    {
        // A base64 encoder written out here gives the base64 case the same 3300 UTF-8 bytes as the
        // others.
        static const char* const kDigits =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const std::string utf8 = [] {
            std::string s;
            for (int i = 0; i < 300; ++i) s += "caf\xC3\xA9 words";
            return s;
        }();
        for (std::size_t i = 0; i < utf8.size(); i += 3) {
            std::uint32_t v = 0;
            int n = 0;
            // Packs up to three bytes into a 24-bit value, the first byte highest.
            for (; n < 3 && i + n < utf8.size(); ++n)
                v |= static_cast<std::uint32_t>(static_cast<unsigned char>(utf8[i + n]))
                     << (16 - 8 * n);
            for (int k = 0; k < 4; ++k)
                base64_lines += k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
            // A break after every 19th group gives lines of 76 characters.
            if ((i / 3) % 19 == 18) base64_lines += '\n';
        }
    }
    struct Case {
        const char* name;
        std::string headers;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"latin-1, 8bit", "Content-Type: text/plain; charset=iso-8859-1\n", plain},
        {"latin-1, quoted-printable",
         "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: "
         "quoted-printable\n",
         qp},
        {"utf-8, base64",
         "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n",
         base64_lines},
    };
    std::string expected;
    for (int i = 0; i < 300; ++i) expected += "caf\xC3\xA9 words";
    // 90 units of 11 bytes make 990, and the 10 bytes "caf\xC3\xA9 word" bring the total to
    // exactly 1000.
    expected.resize(1000);  // a character boundary: "...caf\xC3\xA9 word"
    for (const Case& c : cases) {
        auto record =
            read_mime_bytes_record("Subject: long\n" + c.headers + "\n" + c.body, "m", 1000);
        ASSERT_TRUE(record) << c.name;
        EXPECT_EQ(record->body, expected) << c.name;
        EXPECT_EQ(note_texts(record->notes),
                  std::vector<std::string>{"limit: text cut at 1000 bytes (--max-item-text-bytes)"})
            << c.name;
        // Under a cap it does not reach, the same message is read whole.
        auto whole = read_mime_bytes_record("Subject: long\n" + c.headers + "\n" + c.body, "m");
        ASSERT_TRUE(whole) << c.name;
        EXPECT_EQ(whole->body.substr(0, 1000), record->body) << c.name;
        // The uncapped body is the full 3300 UTF-8 bytes.
        EXPECT_GT(whole->body.size(), 3000u) << c.name;
        EXPECT_TRUE(whole->notes.empty()) << c.name;
    }
}

TEST(EmlRecord, UnreadableFileIsAnError) {
    auto record = read_eml_record(fs::path(CORVEL_TEST_TMP) / "mime" / "absent.eml", "absent.eml");
    ASSERT_FALSE(record);
    // The error names the failure with this prefix. The path's tail follows and is not checked.
    EXPECT_EQ(record.error().rfind("eml open error: ", 0), 0u);
}

}  // namespace
}  // namespace corvel
