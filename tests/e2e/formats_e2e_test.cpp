// The formats beyond Outlook and OOXML through the binary, on files written
// by the tools people use: Python's email and mailbox modules (.eml,
// .mbox), bsdtar (7z, tar.gz), LibreOffice (OpenDocument, RTF; committed
// fixtures), and an offline mailbox made from the corpus PST.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "run_binary.h"
#include "scratch_tree.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(CORVEL_SOURCE_DIR) / "tests" / "fixtures" / "odf";

// Each test works in its own ScratchTree directory dir_, called "formats". It builds inputs under
// in/, runs the binary with in and out as arguments, and reads the results back from out/.
class Formats : public ScratchTree {
protected:
    Formats() : ScratchTree("formats") {}

    // Writes the script to make.py and runs python3 from dir_, so paths in the script such as
    // in/mail.eml resolve inside the scratch tree. A nonzero exit status records a fatal failure.
    void python(const std::string& script) {
        const fs::path file = dir_ / "make.py";
        // The temporary stream is flushed and closed at the end of this statement, so the script
        // is complete on disk before python3 starts.
        std::ofstream(file) << script;
        ASSERT_EQ(std::system(("cd '" + dir_.string() + "' && python3 make.py").c_str()), 0);
    }
    // rel is an item's output folder under out/, such as "mail/item_0001" for the first item from
    // in/mail.eml.
    nlohmann::json item(const fs::path& rel) {
        return nlohmann::json::parse(read_file(dir_ / "out" / rel / "item.json"));
    }
    // The manifest is JSON Lines: one object per line, each carrying at least a "kind".
    std::vector<nlohmann::json> manifest() {
        return read_jsonl(dir_ / "out" / "hierarchy.manifest.jsonl");
    }
};

TEST_F(Formats, EmlWithAttachmentsAndAttachedMessage) {
    // The document is copied into the scratch root rather than in/, so the script can attach it
    // while the binary never sees it as an input of its own.
    fs::copy_file(kFixtures / "text.odt", dir_ / "text.odt");
    python(R"(
import datetime, email.utils
from email.message import EmailMessage
m = EmailMessage()
m['Subject'] = 'Gr\u00fc\u00dfe vom Hafen'
m['From'] = 'J\u00f6rg <joerg@example.com>'
m['To'] = 'Anna <anna@example.com>, bob@example.com'
m['Cc'] = 'Caf\u00e9 <cafe@example.com>'
m['Date'] = email.utils.format_datetime(datetime.datetime(2024, 3, 1, 9, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=1))))
m['Message-ID'] = '<reply@example.com>'
m['In-Reply-To'] = '<root@example.com>'
m['References'] = '<root@example.com>'
m.set_content('Hallo Anna, der Bericht h\u00e4ngt an.\n', charset='iso-8859-1')
m.add_alternative('<p>Hallo <b>Anna</b></p>', subtype='html')
m.add_attachment(open('text.odt', 'rb').read(), maintype='application', subtype='vnd.oasis.opendocument.text', filename='text.odt')
inner = EmailMessage()
inner['Subject'] = 'Earlier note'
inner['From'] = 'carl@example.com'
inner.set_content('inner words walrus')
m.add_attachment(inner)
open('in/mail.eml', 'wb').write(bytes(m))
)");
    RunOutput r = run_corvel({"in", "out"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    // The expected subject is split into two literals because a hex escape keeps reading hex
    // digits, so "\x9F" followed directly by "e" would parse as one escape.
    auto mail = item("mail/item_0001");
    const auto& h = mail["metadata"]["headers"];
    EXPECT_EQ(h["subject"],
              "Gr\xC3\xBC\xC3\x9F"
              "e vom Hafen");
    // Display names are dropped and the To list is split into separate addresses.
    EXPECT_EQ(h["from"], "joerg@example.com");
    EXPECT_EQ(h["to"], nlohmann::json({"anna@example.com", "bob@example.com"}));
    EXPECT_EQ(h["cc"], nlohmann::json({"cafe@example.com"}));
    // The +01:00 offset given to the script is kept rather than converted to UTF.
    EXPECT_EQ(h["date"], "2024-03-01T09:30:00+01:00");
    EXPECT_EQ(h["message_id"], "reply@example.com");
    // The angle brackets are stripped: parent_id comes from In-Reply-To and thread_id from the
    // References root.
    EXPECT_EQ(mail["parent_id"], "root@example.com");
    EXPECT_EQ(mail["thread_id"], "root@example.com");
    // Only the plain part becomes content, converted from its iso-8859-1 charset to UTF-8. The
    // html alternative does not show up in it.
    EXPECT_EQ(mail["content"], "Hallo Anna, der Bericht h\xC3\xA4ngt an.\n");
    ASSERT_EQ(mail["attachments"].size(), 2u);

    // The attached document is parsed, and the attached message is an item.
    auto doc = item("mail/item_0001/attachments_extracted/text/item_0001");
    EXPECT_NE(doc["content"].get<std::string>().find("Closing zeppelin."), std::string::npos);
    // An attached document's folder takes its file stem ("text"), while an attached message's
    // folder takes its subject.
    auto inner = item("mail/item_0001/attachments_extracted/Earlier note/item_0001");
    EXPECT_EQ(inner["metadata"]["item_type"], "email");
    EXPECT_EQ(inner["content"], "inner words walrus\n");
}

TEST_F(Formats, MboxGivesThreadedItemsInFileOrder) {
    python(R"(
import mailbox
from email.message import EmailMessage
box = mailbox.mbox('in/box.mbox')
for i in range(3):
    m = EmailMessage()
    m['Subject'] = 'part %d' % i
    m['From'] = 'a@example.com'
    m['Message-ID'] = '<m%d@example.com>' % i
    if i:
        m['In-Reply-To'] = '<m%d@example.com>' % (i - 1)
        m['References'] = ' '.join('<m%d@example.com>' % j for j in range(i))
    m.set_content('Body %d\nFrom the harbour we sailed.\n' % i)
    box.add(m)
box.close()
)");
    RunOutput r = run_corvel({"in", "out"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    // The run summary on stdout lists item counts per type; the three mbox messages must all count
    // as email.
    EXPECT_NE(r.out.find("\n  email: 3\n"), std::string::npos) << r.out;
    for (int i = 0; i < 3; ++i) {
        // "item_000" plus one digit only holds for the first nine items.
        auto mail = item("box/item_000" + std::to_string(i + 1));
        EXPECT_EQ(mail["metadata"]["headers"]["subject"], "part " + std::to_string(i));
        // This line starts with "From ", which Python's mbox writer quotes as ">From ". The
        // expected content requires the quoting to be removed and the line not to split the
        // message.
        EXPECT_EQ(mail["content"], "Body " + std::to_string(i) + "\nFrom the harbour we sailed.\n");
        // Every message shares the root id, including m0 itself, which has no References header.
        EXPECT_EQ(mail["thread_id"], "m0@example.com");
        EXPECT_EQ(mail["parent_id"], i == 0 ? "" : "m" + std::to_string(i - 1) + "@example.com");
    }
}

TEST_F(Formats, DocumentsInsideEveryArchiveFormat) {
    fs::create_directories(dir_ / "src");
    fs::copy_file(kFixtures / "sheet.ods", dir_ / "src" / "sheet.ods");
    std::ofstream(dir_ / "src" / "notes.md") << "# Log\nkrill counts\n";
    // The three archives are a 7z holding the spreadsheet, a tar.gz holding the notes, and a bare
    // gzip of the notes.
    const std::string cmd = "cd '" + (dir_ / "src").string() +
                            "' && bsdtar --format 7zip -cf ../in/a.7z sheet.ods && bsdtar -czf "
                            "../in/b.tar.gz notes.md && gzip -c notes.md > ../in/c.md.gz";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    RunOutput r = run_corvel({"in", "out"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the last extension is removed from an archive's folder name, so b.tar.gz gives "b.tar"
    // and c.md.gz gives "c.md".
    EXPECT_NE(item("a/sheet/item_0001")["content"].get<std::string>().find("anchor\t15.3.24"),
              std::string::npos);
    EXPECT_EQ(item("b.tar/notes/item_0001")["content"], "# Log\nkrill counts\n");
    EXPECT_EQ(item("c.md/c/item_0001")["content"], "# Log\nkrill counts\n");
    std::vector<std::string> kinds;
    for (const auto& line : manifest()) kinds.push_back(line["kind"]);
    // Each archive format must appear in the manifest under its own container kind.
    for (const char* kind : {"container_7z", "container_tar_gz", "container_gz"}) {
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
    }
}

TEST_F(Formats, TextLikeFilesAndOpenDocument) {
    for (const auto& [from, to] :
         std::vector<std::pair<const char*, const char*>>{{"text.odt", "doc.odt"},
                                                          {"text.fodt", "flat.fodt"},
                                                          {"slides.odp", "slides.odp"},
                                                          {"text.rtf", "rich.rtf"}}) {
        // Fixtures are renamed on copy, so each item's folder follows the new stem; text.odt, for
        // example, becomes "doc".
        fs::copy_file(kFixtures / from, dir_ / "in" / to);
    }
    // The script body must be dropped and &amp; decoded.
    std::ofstream(dir_ / "in" / "page.htm")
        << "<html><script>hide()</script><p>Tide &amp; time</p></html>";
    std::ofstream(dir_ / "in" / "table.tsv") << "a\tb\n";
    // These bytes are not valid UTF-8. The expected value holds the two-byte UTF-8 form of each,
    // so the reader has to convert them; the literals are split for the same hex-escape reason as
    // the subject above.
    std::ofstream(dir_ / "in" / "latin.txt") << "caf\xE9 cr\xE8me br\xFBl\xE9"
                                                "e";
    std::ofstream(dir_ / "in" / "big.log") << std::string(200000, 'z');
    // --max-text-bytes 100000 caps the 200000-byte log at exactly 100000 bytes of content.
    RunOutput r = run_corvel({"in", "out", "--max-text-bytes", "100000"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    // Eight documents: four copied fixtures plus page.htm, table.tsv, latin.txt and big.log.
    EXPECT_NE(r.out.find("\n  document: 8\n"), std::string::npos) << r.out;
    EXPECT_EQ(item("page/item_0001")["content"], "Tide & time");
    EXPECT_EQ(item("table/item_0001")["content"], "a\tb\n");
    EXPECT_EQ(item("latin/item_0001")["content"],
              "caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
              "e");
    // EXPECT_TRUE is used here, so a failure does not print both 100000-character values.
    EXPECT_TRUE(item("big/item_0001")["content"] == std::string(100000, 'z'));
    EXPECT_NE(item("doc/item_0001")["content"].get<std::string>().find("Measured at dawn."),
              std::string::npos);
    // The flat single-file form must give the same text as the packaged .odt of the same document.
    EXPECT_EQ(item("flat/item_0001")["content"], item("doc/item_0001")["content"]);
    EXPECT_NE(item("slides/item_0001")["content"].get<std::string>().find("walrus"),
              std::string::npos);
    EXPECT_NE(item("rich/item_0001")["content"].get<std::string>().find("zeppelin"),
              std::string::npos);
}

TEST_F(Formats, OfflineMailboxReadLikeAPst) {
    // kCorpus is not under the source tree, so the test is skipped when the PST is absent.
    if (!fs::exists(kCorpus / "pst" / "testPST.pst")) GTEST_SKIP() << "corpus not available";
    fs::copy_file(kCorpus / "pst" / "testPST.pst", dir_ / "in" / "mail.pst");
    // The same store marked as an offline cache ("SO"), with its header
    // checksums recomputed, as Outlook writes .ost files.
    python(R"(
import struct, zlib
d = bytearray(open('in/mail.pst', 'rb').read())
crc = lambda b: (~zlib.crc32(bytes(b), 0xFFFFFFFF)) & 0xFFFFFFFF
d[8:10] = b'SO'
struct.pack_into('<I', d, 4, crc(d[8:8 + 471]))
struct.pack_into('<I', d, 524, crc(d[8:8 + 516]))
open('in/cache.ost', 'wb').write(d)
)");
    RunOutput r = run_corvel({"in", "out"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t pst = 0, ost = 0;
    // Only "item" lines are counted, split by the suffix of their source_path. Equal counts mean
    // the altered copy yielded as many items as the original store.
    for (const auto& line : manifest()) {
        if (line["kind"] != "item") continue;
        const std::string source = line["source_path"];
        (source.ends_with(".ost") ? ost : pst) += 1;
    }
    EXPECT_GT(pst, 0u);
    EXPECT_EQ(ost, pst);
}

// Documents as a reader sees them, through the whole run: numbers as their
// formats show them, sheets in workbook order, tracked deletions gone,
// comments apart from their sentence, notes and headers kept.
TEST_F(Formats, DocumentsAsAReaderSeesThem) {
    const fs::path reading = fs::path(CORVEL_SOURCE_DIR) / "tests" / "fixtures" / "reading";
    fs::create_directories(dir_ / "in");
    for (const char* name : {"numbers.xlsx", "numbers.xls", "numbers.ods", "revisions.doc",
                             "revisions.odt", "revisions.rtf"}) {
        fs::copy_file(reading / name, dir_ / "in" / name);
    }
    RunOutput r = run_corvel({"in", "out"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    // shown strings must appear in the given order. hidden strings, such as the stored value 0.256
    // behind "Share\t25.6%" or 0.30000000000000004 behind "Sum\t0.3", must not appear anywhere.
    struct Case {
        const char* item;
        std::vector<std::string> shown;  // in this order
        std::vector<std::string> hidden;
    } cases[] = {
        {"numbers.xlsx",
         {"Share\t25.6%", "Price\t1,234.50 \u20ac", "Code\t01234", "Refund\t($1,500.00)",
          "Sum\t0.3\n", "Signed\tMarch 15, 2024", "Dated\t2024\u5e743\u670815\u65e5",
          "Opened\t2:05 PM", "Third\t0.333333333333333\n", "Long\t123456789.123457\n",
          "Cups\t1 1/4", "Noon\t12/30/1899 12:00\n", "s2x", "s10x", "s11x"},
         {"0.256", "1234.5", "45366", "0.30000000000000004", "1.25", "1899-12-31", "12/31/1899"}},
        {"numbers.xls",
         {"Share\t25.6%", "Refund\t($1,500.00)", "Signed\tMarch 15, 2024", "Cups\t1 1/4",
          "Noon\t12/30/1899 12:00\n", "s2x", "s10x"},
         {"0.256", "45366", "1.25", "12/31/1899"}},
        {"numbers.ods",
         {"Share\t25.6%", "Signed\tMarch 15, 2024", "Noon\t12/30/1899 12:00\n", "s2x", "s10x"},
         {"2024-03-15", "12/31/1899"}},
        {"revisions.doc",
         {"Kept words before kept words after.", "Footnote about saffron."},
         {"struck"}},
        {"revisions.odt",
         {"Clause text. Next sentence.", "Check this clause quince.", "Running header tamarind"},
         {"struck", "Reviewer"}},
        {"revisions.rtf",
         {"Kept words before kept words after.\nClause text. Next sentence.",
          "Footnote about saffron."},
         {"struck"}},
    };
    // Each document's item, by the file name it carries as its subject.
    std::map<std::string, std::string> contents;
    // Items are indexed by subject, and a later item with the same subject replaces an earlier
    // one.
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "out")) {
        if (entry.path().filename() != "item.json") continue;
        const auto doc = nlohmann::json::parse(read_file(entry.path()));
        contents[doc["metadata"]["headers"]["subject"]] = doc["content"];
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        // A missing document ends the whole test, since ASSERT returns from the test body.
        ASSERT_TRUE(contents.contains(c.item));
        const std::string& content = contents[c.item];
        std::size_t last = 0;
        for (const std::string& s : c.shown) {
            // Each search starts at the previous match's start, not its end, so two shown strings
            // may match at the same position.
            const std::size_t at = content.find(s, last);
            EXPECT_NE(at, std::string::npos) << "missing or out of order: " << s << "\n" << content;
            // After a miss, last stays put, so the remaining strings are still checked from the
            // last good match.
            if (at != std::string::npos) last = at;
        }
        for (const std::string& s : c.hidden) {
            EXPECT_EQ(content.find(s), std::string::npos) << "kept: " << s;
        }
    }
}

}  // namespace
}  // namespace corvel::e2e
