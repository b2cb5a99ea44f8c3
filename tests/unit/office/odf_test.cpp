// OpenDocument text: the LibreOffice-made fixtures in every packaging, and
// the content rules on small hand-written bodies.
#include "office/odf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/dispatch.h"
#include "test_support.h"

namespace corvel::office {
namespace {

using testing::scratch_dir;
using testing::write_file;
using testing::write_zip;

// Expected text for both text fixtures, the packaged .odt and the flat .fodt. One string serves
// both because the test requires that the two packagings give identical output.
const std::string kText =
    "Harbour report\nTwo  spaces, a\ttab and a\nbreak.\nTides rose sharply in caf\xC3\xA9 "
    "weather.\n"
    "Measured at dawn.\ncrane\t7\nClosing zeppelin.";
// The date as its style shows it (day.month.year, short).
const std::string kSheet = "item\tdue\tamount\nanchor\t15.3.24\t12.5\nAhab\t\tcaptain";
// Expected text for both slide fixtures, packaged and flat. Each line is joined to the next by a
// single line feed, with no trailing one.
const std::string kSlides = "Fleet overview\nSpeaker mentions lighthouse\nSecond slide walrus";

// Sets only the path and extension that parse_file needs to pick the flat ODF reader. Every other
// WorkItem field keeps its default.
WorkItem flat_item(const std::filesystem::path& path, const std::string& ext) {
    WorkItem item;
    item.path = path;
    item.extension = ext;
    return item;
}

// Each fixture is compared with a shared expected string, so a packaged file and its flat twin
// must extract to exactly the same text.
TEST(OdfFiles, PackagedAndFlatGiveTheSameText) {
    struct Case {
        const char* file;
        const std::string& text;
    };
    const std::vector<Case> cases = {
        {"text.odt", kText},    {"text.fodt", kText},    {"sheet.ods", kSheet},
        {"sheet.fods", kSheet}, {"slides.odp", kSlides}, {"slides.fodp", kSlides},
    };
    for (const auto& c : cases) {
        const std::string name = c.file;
        // The extension is everything after the first dot, so "sheet.fods" gives "fods". A name
        // with more dots would keep the rest in the extension.
        const std::string ext = name.substr(name.find('.') + 1);
        auto path = std::filesystem::path(CORVEL_SOURCE_DIR) / "tests/fixtures/odf" / name;
        // The flat extensions (fodt, fods, fodp) start with "f" and the packaged ones start with
        // "o".
        if (ext.starts_with("f")) {
            // Flat files are read as text first, so they go through dispatch.
            auto records = parse_file(flat_item(path, ext), ParseContext{});
            ASSERT_TRUE(records) << name << ": " << records.error();
            // gtest streams the failure message only when the check fails. So notes[0] is read
            // only when notes is non-empty.
            EXPECT_TRUE(records->at(0).notes.empty())
                << name << ": " << records->at(0).notes[0].text;
            EXPECT_EQ(records->at(0).body, c.text) << name;
            continue;
        }
        // Packaged files skip dispatch and go straight to the zip-based reader, which is passed
        // the extension.
        auto text = extract_odf_text(path, ext);
        ASSERT_TRUE(text) << name << ": " << text.error();
        EXPECT_EQ(*text, c.text) << name;
    }
}

// Wraps a fragment in a content document whose automatic styles also hold a text:p. Every case
// therefore also checks that paragraphs outside office:body are never emitted.
std::string body(const std::string& inner) {
    return "<office:document-content xmlns:office=\"o\" xmlns:text=\"t\" xmlns:table=\"s\">"
           "<office:automatic-styles><style:style><text:p>not body</text:p></style:style>"
           "</office:automatic-styles><office:body>" +
           inner + "</office:body></office:document-content>";
}

// Each inner fragment is wrapped by body() and run through odf_content_text, and the whole result
// must match exactly.
TEST(OdfContent, Rules) {
    struct Case {
        const char* name;
        std::string inner;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"white space collapses, spans join",
         "<text:p>  a \n b<text:span> c</text:span>d </text:p>", "a b cd"},
        {"text:s without count is one space", "<text:p>a<text:s/>b<text:s text:c=\"3\"/>c</text:p>",
         "a b   c"},
        {"empty paragraphs give no lines",
         "<text:p/><text:p>x</text:p><text:p></text:p><text:h>y</text:h>", "x\ny"},
        {"note body after its paragraph, citation dropped",
         "<text:p>a<text:note><text:note-citation>1</text:note-citation><text:note-body><text:p>n"
         "</text:p></text:note-body></text:note> b</text:p>",
         "a b\nn"},
        {"tracked deletions dropped",
         "<text:tracked-changes><text:changed-region><text:deletion><text:p>gone</text:p>"
         "</text:deletion></text:changed-region></text:tracked-changes><text:p>kept</text:p>",
         "kept"},
        {"repeated cells expand, trailing empties and empty rows drop",
         "<table:table><table:table-row><table:table-cell table:number-columns-repeated=\"2\">"
         "<text:p>r</text:p></table:table-cell><table:table-cell/><table:table-cell><text:p>z</"
         "text:p>"
         "</table:table-cell><table:table-cell table:number-columns-repeated=\"16000\"/>"
         "</table:table-row><table:table-row "
         "table:number-rows-repeated=\"1000\"><table:table-cell/>"
         "</table:table-row></table:table>",
         "r\tr\t\tz"},
        {"huge repeat counts are capped",
         "<table:table><table:table-row><table:table-cell "
         "table:number-columns-repeated=\"99999999\">"
         "<text:p>q</text:p></table:table-cell></table:table-row></table:table>",
         [] {
             // The repeat is capped at 1024 copies: one "q" plus 1023 "\tq", even though 99999999
             // were asked for.
             std::string s = "q";
             for (int i = 1; i < 1024; ++i) s += "\tq";
             return s;
         }()},
        {"date cells give their shown text, else their ISO value",
         "<table:table><table:table-row><table:table-cell office:value-type=\"date\" "
         "office:date-value=\"2021-07-04T00:00:00\"><text:p>7/4/21</text:p></table:table-cell>"
         "<table:table-cell office:value-type=\"date\" office:date-value=\"2021-07-04T10:30:00\">"
         "</table:table-cell></table:table-row></table:table>",
         "7/4/21\t2021-07-04T10:30:00"},
    };
    for (const auto& c : cases) {
        auto text = odf_content_text(body(c.inner));
        ASSERT_TRUE(text) << c.name << ": " << text.error();
        EXPECT_EQ(*text, c.text) << c.name;
    }
}

// Each case runs the streaming appender into a BoundedText with a byte cap. It checks both the
// text that was kept and whether the cut flag was set.
TEST(OdfContent, RepeatsStopAtTheCap) {
    const std::string big(1000, 'z');
    struct Case {
        std::string name;
        std::string inner;
        std::uint64_t cap;
        std::string text;
        bool cut;
    };
    // Case one has a cap of 2500, with 1000 + 1 + 1000 + 1 = 2002 bytes for two cells and a tab
    // each, which leaves 498 bytes of the third. In case two only "a" shows, and none of the
    // spaces that run into the cap are kept. In case three "one\ntwo" is exactly 7 bytes, so
    // reaching the cap without passing it is not a cut.
    const std::vector<Case> cases = {
        {"a long cell repeated over many columns",
         "<table:table><table:table-row><table:table-cell table:number-columns-repeated=\"1024\">"
         "<text:p>" +
             big + "</text:p></table:table-cell></table:table-row></table:table>",
         2500, big + "\t" + big + "\t" + std::string(498, 'z'), true},
        {"many spaces in a paragraph", "<text:p>a<text:s text:c=\"1000\"/>b</text:p>", 50, "a",
         true},
        {"a text under the cap is whole", "<text:p>one</text:p><text:p>two</text:p>", 7, "one\ntwo",
         false},
    };
    for (const Case& c : cases) {
        // A new buffer is made for each case, so one case's cut state cannot carry into the next.
        BoundedText out(c.cap);
        ASSERT_TRUE(append_odf_content_text(body(c.inner), out).ok()) << c.name;
        EXPECT_EQ(out.view(), c.text) << c.name;
        EXPECT_EQ(out.cut(), c.cut) << c.name;
    }
}

// Each broken package must fail with an error that starts with its prefix. The prefix names the
// extension and the stage that failed.
TEST(OdfFiles, Errors) {
    const auto dir = scratch_dir("odf_errors");
    write_zip(dir / "no_content.odt", {{"mimetype", "application/vnd.oasis.opendocument.text"}});
    write_zip(dir / "bad_xml.ods",
              {{"content.xml", "<office:body><text:p>x</text:q></office:body>"}});
    write_file(dir / "not_zip.odp", "plain bytes");
    // The extra arguments set the compression and a password, so content.xml is stored encrypted.
    write_zip(dir / "locked.odt", {{"content.xml", body("<text:p>x</text:p>")}}, "deflate",
              "secret");
    // The flat file is just over 100 bytes, more than the 64-byte limit set below.
    write_file(dir / "big.fodt", body("<text:p>" + std::string(100, 'x') + "</text:p>"));
    struct Case {
        std::string file;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"no_content.odt", "odt missing content.xml: "},
        {"bad_xml.ods", "ods xml parse error: "},
        {"not_zip.odp", "odp zip error: "},
        {"absent.odt", "odt open error: "},
        {"locked.odt", "odt encrypted: password required"},
    };
    // absent.odt is never written, so it exercises the open failure.
    for (const auto& c : cases) {
        const std::string ext = c.file.substr(c.file.find('.') + 1);
        auto text = extract_odf_text(dir / c.file, ext);
        ASSERT_FALSE(text) << c.file;
        // rfind(prefix, 0) == 0 is a starts-with test, since the search may only match at position
        // 0.
        EXPECT_EQ(text.error().rfind(c.prefix, 0), 0u) << text.error();
    }
    // With max_text_bytes at 64 the oversized flat file does not fail the parse. Instead it yields
    // a record carrying exactly one note that explains the read error.
    ParseContext small;
    small.max_text_bytes = 64;
    auto big = parse_file(flat_item(dir / "big.fodt", "fodt"), small);
    ASSERT_TRUE(big) << big.error();
    ASSERT_EQ(big->at(0).notes.size(), 1u);
    EXPECT_EQ(big->at(0).notes[0].text.rfind("fodt read error: file of ", 0), 0u)
        << big->at(0).notes[0].text;
}

}  // namespace
}  // namespace corvel::office
