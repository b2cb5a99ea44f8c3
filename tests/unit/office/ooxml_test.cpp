/*
 * Tests the Office Open XML readers for word-processing, presentation and spreadsheet packages,
 * and the zip reader under them. Whole-file tests build small archives in scratch directories with
 * write_zip. Part-level tests feed XML strings directly to docx_document_text, pptx_slide_text,
 * xlsx_sheet_text and xlsx_shared_strings. The helpers near the top wrap fragments in the minimal
 * root elements each reader expects. Error tests check the prefix of each message, and for
 * encrypted packages the exact message and the error kind. The last tests drive ZipReader directly
 * and check that its per-entry size limit refuses an oversized entry.
 */
#include "office/ooxml.h"

#include <gtest/gtest.h>

#include <limits>

#include "office/zip_reader.h"
#include "test_support.h"

namespace corvel::office {
namespace {

using testing::Parts;
using testing::scratch_dir;
using testing::write_file;
using testing::write_zip;

// Builds a full document.xml with the XML declaration, the real main namespace and a w:body around
// the given fragment.
std::string docx_body(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
           "<w:body>" +
           body + "</w:body></w:document>";
}

// Puts the paragraphs in the text body of a single title shape. They come after a:bodyPr, which
// carries no text.
std::string slide(const std::string& paragraphs) {
    return "<p:sld xmlns:a=\"a\" xmlns:p=\"p\"><p:cSld><p:spTree>"
           "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Title 1\"/></p:nvSpPr>"
           "<p:txBody><a:bodyPr/>" +
           paragraphs +
           "</p:txBody></p:sp>"
           "</p:spTree></p:cSld></p:sld>";
}

// One paragraph with one run. The run properties add no text, and the text is inserted unescaped,
// so callers must escape markup themselves (see the slide order test).
std::string para(const std::string& text) {
    return "<a:p><a:r><a:rPr lang=\"en-US\"/><a:t>" + text + "</a:t></a:r></a:p>";
}

std::string sheet(const std::string& rows) {
    return "<worksheet xmlns=\"x\"><sheetData>" + rows + "</sheetData></worksheet>";
}

// The count attribute stays 9 whatever is passed. In the sheet order test index 7 still gives an
// empty cell with only five items, so lookups follow the si elements, not count.
std::string shared_strings(std::initializer_list<const char*> items) {
    std::string xml = "<sst xmlns=\"x\" count=\"9\">";
    for (const char* s : items) xml += std::string("<si><t>") + s + "</t></si>";
    return xml + "</sst>";
}

TEST(Docx, JoinsRunsAndEndsParagraphs) {
    auto dir = scratch_dir("docx_runs");
    // Trace: "Hello world" plus the paragraph's line feed. Then the self-closing <w:p/> adds
    // nothing. "Next\tCol" gets the break's line feed and the paragraph's. The empty
    // open-and-close paragraph adds one more. The last paragraph's line feed does not appear at
    // the end.
    const std::string body =
        "<w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:t xml:space=\"preserve\"> world</w:t></w:r></w:p>"
        "<w:p/>"
        "<w:p><w:r><w:t>Next</w:t><w:tab/><w:t>Col</w:t><w:br/></w:r></w:p>"
        "<w:p></w:p>"
        "<w:p><w:r><w:t>A &amp; B</w:t></w:r></w:p>";
    write_zip(dir / "a.docx",
              {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", docx_body(body)}});
    auto text = extract_docx_text(dir / "a.docx");
    ASSERT_TRUE(text.ok()) << text.error();
    // Runs keep their spaces; the tab is a tab and the break a line feed
    // before the paragraph's own.
    EXPECT_EQ(*text, "Hello world\nNext\tCol\n\n\nA & B");
}

// Each fragment is wrapped in a document and read with docx_document_text; no zip is involved.
TEST(Docx, ShowsWhatWordShows) {
    struct Case {
        const char* name;
        std::string body;
        const char* expected;
    } cases[] = {
        {"complex field keeps its result",
         "<w:p><w:r><w:t xml:space=\"preserve\">See </w:t></w:r><w:r><w:fldChar "
         "w:fldCharType=\"begin\"/></w:r>"
         "<w:r><w:instrText xml:space=\"preserve\"> HYPERLINK \"http://x.example/\" "
         "</w:instrText></w:r>"
         "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>the site</w:t></w:r>"
         "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r><w:r><w:t>.</w:t></w:r></w:p>",
         "See the site."},
        {"nested field inside an instruction",
         "<w:p><w:r><w:fldChar w:fldCharType=\"begin\"/><w:instrText>IF </w:instrText>"
         "<w:fldChar w:fldCharType=\"begin\"/><w:instrText>PAGE</w:instrText>"
         "<w:fldChar w:fldCharType=\"separate\"/><w:t>1</w:t><w:fldChar w:fldCharType=\"end\"/>"
         "<w:instrText> = 1 \"one\"</w:instrText><w:fldChar w:fldCharType=\"separate\"/>"
         "<w:t>one</w:t><w:fldChar w:fldCharType=\"end\"/></w:r></w:p>",
         "one"},
        {"simple field",
         "<w:p><w:fldSimple w:instr=\" PAGE \"><w:r><w:t>4</w:t></w:r></w:fldSimple></w:p>", "4"},
        {"tracked changes",
         "<w:p><w:r><w:t>kept</w:t></w:r><w:del w:id=\"1\"><w:r><w:delText> "
         "gone</w:delText></w:r></w:del>"
         "<w:ins w:id=\"2\"><w:r><w:t xml:space=\"preserve\"> added</w:t></w:r></w:ins>"
         "<w:moveFrom w:id=\"3\"><w:r><w:t>moved away</w:t></w:r></w:moveFrom></w:p>",
         "kept added"},
        {"symbols and hyphens, tab stops are no tabs",
         "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
         "<w:r><w:t>a</w:t><w:noBreakHyphen/><w:t>b</w:t><w:softHyphen/><w:t>c</w:t>"
         "<w:sym w:font=\"Symbol\" w:char=\"F061\"/><w:sym "
         "w:char=\"20AC\"/><w:cr/><w:t>d</w:t></w:r></w:p>",
         "a\u2011bc\u03b1\u20AC\nd"},
        {"drawing positions and fallback copies are no text",
         "<w:p><w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wp:anchor>"
         "<wp:positionH><wp:posOffset>12700</wp:posOffset></wp:positionH>"
         "<w:txbxContent><w:p><w:r><w:t>In the box</w:t></w:r></w:p></w:txbxContent></wp:anchor>"
         "</w:drawing></mc:Choice><mc:Fallback><w:pict><w:txbxContent><w:p><w:r><w:t>In the "
         "box</w:t>"
         "</w:r></w:p></w:txbxContent></w:pict></mc:Fallback></mc:AlternateContent></w:r></w:p>",
         "In the box"},
    };
    // In the nested case the inner field's result "1" lies inside the outer instruction and is
    // dropped, so only the outer result "one" shows. Deleted and moved-from runs are dropped and
    // inserted runs are kept. The tab-stop definitions in pPr give no tab characters, and the soft
    // hyphen gives nothing. The drawing offset is not text, and the fallback copy is not read a
    // second time.
    for (const auto& c : cases) {
        auto text = docx_document_text(docx_body(c.body));
        ASSERT_TRUE(text.ok()) << c.name << ": " << text.error();
        EXPECT_EQ(*text, c.expected) << c.name;
    }
}

// Side parts come after the body, each after a blank line, in this order: footnotes, endnotes,
// comments, headers, footers. Headers are read in numeric order, so header2 comes before header10
// even though "header10" sorts first as text. header3 repeats header2's text and appears once. The
// separator footnote adds nothing, and styles.xml is not read at all.
TEST(Docx, NotesCommentsHeadersAndFootersFollowTheBody) {
    auto dir = scratch_dir("docx_side_parts");
    // Builds a side part whose root element is the given name, holding one paragraph with the
    // given text.
    auto part = [](const std::string& root, const std::string& text) {
        return "<w:" + root + " xmlns:w=\"w\"><w:p><w:r><w:t>" + text +
               "</w:t></w:r></w:p></w:" + root + ">";
    };
    write_zip(
        dir / "a.docx",
        {{"word/document.xml", docx_body("<w:p><w:r><w:t>Body</w:t></w:r></w:p>")},
         {"word/footer1.xml", part("ftr", "Footer")},
         {"word/header2.xml", part("hdr", "Header two")},
         {"word/header10.xml", part("hdr", "Header ten")},
         {"word/header3.xml", part("hdr", "Header two")},
         {"word/comments.xml", part("comments", "A comment")},
         {"word/endnotes.xml", part("endnotes", "An endnote")},
         {"word/footnotes.xml",
          "<w:footnotes xmlns:w=\"w\"><w:footnote w:type=\"separator\"><w:p><w:r><w:separator/>"
          "</w:r></w:p></w:footnote><w:footnote><w:p><w:r><w:t>A footnote</w:t></w:r></w:p>"
          "</w:footnote></w:footnotes>"},
         {"word/styles.xml", part("styles", "Heading 1")},
         {"word/footer2.xml", "<w:ftr><w:p></w:ftr>"}});
    auto text = extract_docx_text(dir / "a.docx");
    ASSERT_TRUE(text.ok()) << text.error();
    // Repeated header texts come once; the damaged footer is left out.
    EXPECT_EQ(
        *text,
        "Body\n\nA footnote\n\nAn endnote\n\nA comment\n\nHeader two\n\nHeader ten\n\nFooter");
}

// pptx_slide_key reads the number between "slide" and ".xml". none (the uint32 maximum) means the
// name has no usable key.
TEST(Pptx, SlideKeys) {
    const std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        const char* name;
        std::uint32_t key;
    } cases[] = {
        {"ppt/slides/slide2.xml", 2},
        {"ppt/slides/slide10.xml", 10},
        {"ppt/slides/slide+7.xml", 7},
        {"ppt/slides/slide+.xml", none},
        {"ppt/slides/slide-1.xml", none},
        {"ppt/slides/slide.xml", none},
        {"ppt/slides/slideX.xml", none},
        {"ppt/slides/slide4294967295.xml", 4294967295u},
        {"ppt/slides/slide4294967296.xml", none},
        {"slide3.xml", 3},
        {"ppt/slides/slide1.XML", none},
    };
    // A leading "+" is accepted but "-" is not, and a bare "+" has no digits. 4294967296 is one
    // past the uint32 range, so it gives none. The directory prefix is optional, and the ".xml"
    // match is case-sensitive.
    for (const auto& c : cases) EXPECT_EQ(pptx_slide_key(c.name), c.key) << c.name;
}

// Slides come in key order 1, 2, 10, and the unkeyed slideX follows the numbered ones. slide3 has
// shapes but no text and adds no line. The rels part and the layout are not read.
TEST(Pptx, ReadsSlidesInNumberOrderAndSkipsEmptyOnes) {
    auto dir = scratch_dir("pptx_order");
    const std::string shapes_only =
        "<p:sld xmlns:p=\"p\"><p:cSld><p:spTree><p:sp><p:spPr/></p:sp></p:spTree></p:cSld></p:sld>";
    Parts parts = {
        {"ppt/slides/slide10.xml", slide(para("Ten"))},
        {"ppt/slides/slideX.xml", slide(para("Unnumbered"))},
        {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"},
        {"ppt/slides/slide2.xml", slide(para("Two") + para("Second line"))},
        {"ppt/slides/slide3.xml", shapes_only},
        {"ppt/slideLayouts/slideLayout1.xml", slide(para("Layout text"))},
        {"ppt/notesSlides/notesSlide1.xml", slide(para("Notes text"))},
        {"ppt/slides/slide1.xml", slide(para("One") + "<a:p/>" + para("A <b>"))},
    };
    // para() inserts text raw, so "A <b>" would put an unclosed <b> element into the XML. The last
    // part is rewritten with entities, and the expected text shows them decoded back.
    parts.back().second = slide(para("One") + "<a:p/>" + para("A &lt;b&gt;"));
    write_zip(dir / "a.pptx", parts);
    auto text = extract_pptx_text(dir / "a.pptx");
    ASSERT_TRUE(text.ok()) << text.error();
    // The notes pages follow the slides after a blank line; layouts are not read.
    EXPECT_EQ(*text, "One\nA <b>\nTwo\nSecond line\nTen\nUnnumbered\n\nNotes text");
}

// Slides 25 and 4 are broken, and 25 is met first in the reversed archive. The error must still
// name a:early from slide 4.
TEST(Pptx, ArchiveOrderDoesNotChangeTextOrErrors) {
    // Slides stored in reverse order come out in number order; with two
    // broken slides the error is that of the first one in number order.
    auto dir = scratch_dir("pptx_reverse");
    Parts good;
    Parts broken;
    for (int i = 30; i >= 1; --i) {
        const std::string name = "ppt/slides/slide" + std::to_string(i) + ".xml";
        good.emplace_back(name, slide(para("S" + std::to_string(i))));
        std::string xml = slide(para("S" + std::to_string(i)));
        if (i == 25) xml = "<p:sld><a:late></p:sld>";
        if (i == 4) xml = "<p:sld><a:early></p:sld>";
        broken.emplace_back(name, xml);
    }
    write_zip(dir / "good.pptx", good);
    write_zip(dir / "broken.pptx", broken);
    auto text = extract_pptx_text(dir / "good.pptx");
    ASSERT_TRUE(text.ok()) << text.error();
    std::string expected;
    // Builds "S1\nS2\n...\nS30", with no separator before the first slide.
    for (int i = 1; i <= 30; ++i) expected += (i > 1 ? "\nS" : "S") + std::to_string(i);
    EXPECT_EQ(*text, expected);
    auto error = extract_pptx_text(dir / "broken.pptx");
    ASSERT_FALSE(error.ok());
    EXPECT_TRUE(error.error().starts_with("pptx slide parse error: ")) << error.error();
    EXPECT_NE(error.error().find("a:early"), std::string::npos) << error.error();
}

// Trace: "7" is followed by its paragraph's line feed. The self-closing <a:p/> adds nothing, and
// <a:p></a:p> adds one line feed. "x y" gets the break's line feed, then "z", and the final line
// feed does not appear at the end.
TEST(Pptx, TextOnlyFromTextElements) {
    // Character data outside a:t (here a field type in a:fld attributes and
    // a stray text node) is ignored; every a:p end adds a line feed, a:br
    // one more; runs keep their spaces.
    auto text = pptx_slide_text(
        "<p:sld xmlns:a=\"a\" xmlns:p=\"p\"><p:txBody>stray<a:p><a:fld type=\"slidenum\">"
        "<a:t>7</a:t></a:fld></a:p><a:p/><a:p></a:p><a:p><a:r><a:t>x</a:t></a:r>"
        "<a:r><a:t> y</a:t></a:r><a:br/><a:r><a:t>z</a:t></a:r></a:p></p:txBody></p:sld>");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "7\n\nx y\nz");
}

// A package with no slide parts is not an error. It gives empty text.
TEST(Pptx, NoSlidesIsEmptyText) {
    auto dir = scratch_dir("pptx_empty");
    write_zip(dir / "a.pptx", {{"ppt/presentation.xml", "<p:presentation/>"}});
    auto text = extract_pptx_text(dir / "a.pptx");
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "");
}

TEST(Xlsx, SheetsInNumberOrderWithSharedStrings) {
    auto dir = scratch_dir("xlsx_order");
    write_zip(
        dir / "a.xlsx",
        {{"xl/worksheets/sheet2.xml", sheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c></row>")},
         {"xl/worksheets/sheet1.xml",
          sheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" s=\"3\"/>"
                "<c r=\"C1\"><v>5</v></c></row>"
                "<row r=\"2\"><c r=\"A2\" t=\"str\"><v>  </v></c><c r=\"B2\"><v></v></c></row>"
                "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>7</v></c><c r=\"B3\" t=\"b\"><v>1</v></c>"
                "<c r=\"C3\" t=\"s\"><v>x9</v></c></row>")},
         {"xl/worksheets/sheet10.xml",
          sheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><r><t>Rich</t></r>"
                "<r><t xml:space=\"preserve\"> text</t></r></is></c>"
                "<c r=\"B1\"><f>SUM(1,2)</f><v>3</v></c></row>")},
         {"xl/worksheets/_rels/sheet1.xml.rels", "<Relationships/>"},
         {"xl/worksheets/sheet3.xml", sheet("<row r=\"1\"><c r=\"A1\"/></row>")},
         {"xl/sharedStrings.xml", shared_strings({"a", "Second", "c", "d", "e"})}});
    // B1 has a style but no value and adds no cell, so C1's 5 follows "a" directly even though the
    // r references leave a gap. The inline string's runs join into "Rich text", and the formula
    // cell shows its cached 3, not SUM(1,2).
    auto text = extract_xlsx_text(dir / "a.xlsx");
    ASSERT_TRUE(text.ok()) << text.error();
    // sheet1: "a<TAB>5"; blank row 2 dropped; row 3: index 7 of a 5-entry
    // table is an empty cell, then the boolean and the unparsable index.
    // Without a workbook to list them, then sheet2 and sheet10 by their
    // numbers; sheet3 is empty.
    EXPECT_EQ(*text, "a\t5\n\tTRUE\tx9\nSecond\nRich text\t3");
}

// The cellXfs indexes map to formats: 0 is general, 1 is built-in 14, 2 is custom 164, 3 is custom
// 165 and 4 is built-in 21. Style 3's format prints a quoted literal before the number.
TEST(Xlsx, NumbersAndDatesAsShown) {
    const std::string styles =
        "<styleSheet xmlns=\"x\"><numFmts count=\"2\"><numFmt numFmtId=\"164\" "
        "formatCode=\"d/m/yyyy h:mm\"/>"
        "<numFmt numFmtId=\"165\" formatCode=\"&quot;day&quot;\\ 0.0;[Red]-0.0\"/></numFmts>"
        "<cellStyleXfs count=\"1\"><xf numFmtId=\"14\"/></cellStyleXfs>"
        "<cellXfs count=\"5\"><xf numFmtId=\"0\" fontId=\"0\"/><xf numFmtId=\"14\"/><xf "
        "numFmtId=\"164\"/>"
        "<xf numFmtId=\"165\"/><xf numFmtId=\"21\"/></cellXfs></styleSheet>";
    const XlsxStyles table =
        xlsx_styles(styles, "<workbook><workbookPr date1904=\"false\"/></workbook>");
    auto text = xlsx_sheet_text(
        sheet(
            "<row r=\"1\"><c s=\"1\"><v>45366</v></c><c s=\"2\"><v>45366.4375</v></c>"
            "<c s=\"3\"><v>45366</v></c><c s=\"4\"><v>0.4375</v></c><c><v>1E+20</v></c>"
            "<c t=\"e\"><f>1/0</f><v>#DIV/0!</v></c><c t=\"str\"><f>A1&amp;\" x\"</f><v>a x</v></c>"
            "<c s=\"0\"><v>3.7500000000000000</v></c><c s=\"99\"><v>0.1</v></c></row>"),
        {}, table);
    ASSERT_TRUE(text.ok()) << text.error();
    // 45366.4375 under style 2 shows 10:30 because 0.4375 of a day is 10.5 hours. Under style 0
    // "3.7500000000000000" trims to 3.75. Style 99 is not in cellXfs and prints the raw value. The
    // error and string formula cells show their cached values.
    EXPECT_EQ(*text,
              "3/15/2024\t15/3/2024 10:30\tday 45366.0\t10:30:00\t1E+20\t#DIV/0!\ta x\t3.75\t0.1");

    // With date1904 set, serial 43904 must show the same date as 45366 does in the default system;
    // the two serials differ by 1462 days.
    const XlsxStyles mac = xlsx_styles(styles, "<workbook><workbookPr date1904=\"1\"/></workbook>");
    EXPECT_TRUE(mac.date1904);
    auto mac_text =
        xlsx_sheet_text(sheet("<row r=\"1\"><c s=\"1\"><v>43904</v></c></row>"), {}, mac);
    ASSERT_TRUE(mac_text.ok());
    EXPECT_EQ(*mac_text, "3/15/2024");
}

TEST(Xlsx, SharedStringsStopAtTheCap) {
    // One shared string used by many cells: the text stops at the cap, a
    // blank row never leaves a separator, and the sheet is not read on.
    const std::vector<std::string> shared = {"abcd", "  ", "\xC3\xA9\xC3\xA9"};
    std::string row;
    for (int i = 0; i < 1000; ++i) row += "<c t=\"s\"><v>0</v></c>";
    struct Case {
        std::string rows;
        std::uint64_t cap;
        std::string text;
        bool cut;
    };
    // Case one: "abcd\tabcd\t" is 10 bytes, so a cap of 12 keeps only "ab" of the third cell and
    // sets cut. Case two: the first row holds only spaces and is dropped, so no line feed comes
    // before "abcd". Case three: the middle row is blank, and "abcd\nabcd" is exactly 9 bytes, so
    // nothing is cut. Case four: each character of the string is two bytes, so a cap of 3 keeps
    // one whole character rather than splitting the second.
    const std::vector<Case> cases = {
        {"<row>" + row + "</row>", 12, "abcd\tabcd\tab", true},
        {"<row><c t=\"s\"><v>1</v></c></row><row><c t=\"s\"><v>0</v></c></row>", 100, "abcd",
         false},
        {"<row><c t=\"s\"><v>0</v></c></row><row><c t=\"s\"><v>1</v></c><c t=\"s\"><v>1</v>"
         "</c></row><row><c t=\"s\"><v>0</v></c></row>",
         9, "abcd\nabcd", false},
        {"<row><c t=\"s\"><v>2</v></c></row>", 3, "\xC3\xA9", true},
    };
    for (const Case& c : cases) {
        BoundedText out(c.cap);
        ASSERT_TRUE(append_xlsx_sheet_text(sheet(c.rows), shared, XlsxStyles{}, out).ok());
        EXPECT_EQ(out.view(), c.text) << c.rows.substr(0, 80);
        EXPECT_EQ(out.cut(), c.cut) << c.rows.substr(0, 80);
        // Without a cap the text is what the plain reader gives.
        auto whole = xlsx_sheet_text(sheet(c.rows), shared);
        ASSERT_TRUE(whole.ok());
        EXPECT_EQ(whole->substr(0, out.size()), out.view());
    }
}

TEST(Xlsx, SharedStringItemsConcatenateRunsAndKeepPositions) {
    // Items are the si elements that have content: plain, then the empty <t></t> at index 1, then
    // the two runs "Bo" and "ld" joined.
    auto table = xlsx_shared_strings(
        "<sst><si><t>plain</t></si><si/><si><t></t></si>"
        "<si><r><rPr><b/></rPr><t>Bo</t></r><r><t>ld</t></r><rPh><t>ph</t></rPh></si></sst>");
    // The self-closing <si/> is an empty-element event and adds nothing.
    // Phonetic reading aids (rPh) are not the cell's text.
    EXPECT_EQ(table, (std::vector<std::string>{"plain", "", "Bold"}));
    // A parse error anywhere in the table gives an empty table rather than a partial one.
    EXPECT_TRUE(xlsx_shared_strings("<sst><si><t>a</t></si><si><t>b</x></si></sst>").empty());
}

TEST(Xlsx, MissingOrBrokenSharedStringsGiveEmptyStringCells) {
    auto dir = scratch_dir("xlsx_nosst");
    const std::string rows = sheet(
        "<row r=\"1\"><c r=\"A1\" t=\"n\"><v>1</v></c><c r=\"B1\" t=\"s\"><v>0</v></c>"
        "<c r=\"C1\"><v>2.5</v></c></row>");
    write_zip(dir / "missing.xlsx", {{"xl/worksheets/sheet1.xml", rows}});
    write_zip(dir / "broken.xlsx",
              {{"xl/sharedStrings.xml", "<sst><si><t>a</t></si><si><t>b</sst>"},
               {"xl/worksheets/sheet1.xml", rows}});
    // Whether the shared-strings part is missing or broken, the t="s" cell becomes an empty cell
    // that still takes its tab. The number cells print as written.
    for (const char* name : {"missing.xlsx", "broken.xlsx"}) {
        auto text = extract_xlsx_text(dir / name);
        ASSERT_TRUE(text.ok()) << name << ": " << text.error();
        EXPECT_EQ(*text, "1\t\t2.5") << name;
    }
}

TEST(Ooxml, ErrorTexts) {
    auto dir = scratch_dir("ooxml_errors");
    write_file(dir / "notzip.bin", "this is not a zip file at all, just some text bytes\n");
    write_file(dir / "empty.bin", "");
    write_zip(dir / "nodoc.docx", {{"word/other.xml", "<a/>"}});
    write_zip(dir / "badxml.docx", {{"word/document.xml", docx_body("<w:p></w:r>")}});
    write_zip(dir / "badslide.pptx", {{"ppt/slides/slide1.xml", slide(para("x")) + "</p:sld>"}});
    write_zip(dir / "badsheet.xlsx", {{"xl/worksheets/sheet1.xml", "<worksheet><row></c>"}});
    // A zip whose central directory is cut off.
    write_zip(dir / "full.docx", {{"word/document.xml", docx_body("<w:p/>")}});
    std::string full = testing::read_file(dir / "full.docx");
    // Drops the last 30 bytes of a valid archive, which hold the end of its directory.
    write_file(dir / "truncated.docx", full.substr(0, full.size() - 30));
    // A directory with a .docx name must fail at open, not at zip parsing.
    std::filesystem::create_directories(dir / "folder.docx");

    using Reader = Result<std::string> (*)(const std::filesystem::path&);
    struct Case {
        Reader reader;
        const char* file;
        const char* prefix;
    } cases[] = {
        {extract_docx_text, "does-not-exist.docx", "docx open error: "},
        {extract_docx_text, "folder.docx", "docx open error: "},
        {extract_pptx_text, "does-not-exist.pptx", "pptx open error: "},
        {extract_xlsx_text, "does-not-exist.xlsx", "xlsx open error: "},
        {extract_docx_text, "notzip.bin", "docx zip error: "},
        {extract_pptx_text, "notzip.bin", "pptx zip error: "},
        {extract_xlsx_text, "notzip.bin", "xlsx zip error: "},
        {extract_docx_text, "empty.bin", "docx zip error: "},
        {extract_docx_text, "truncated.docx", "docx zip error: "},
        {extract_docx_text, "nodoc.docx", "docx missing document.xml: "},
        {extract_docx_text, "badxml.docx", "docx xml parse error: "},
        {extract_pptx_text, "badslide.pptx", "pptx slide parse error: "},
        {extract_xlsx_text, "badsheet.xlsx", "xlsx worksheet parse error: "},
    };
    for (const auto& c : cases) {
        auto result = c.reader(dir / c.file);
        ASSERT_FALSE(result.ok()) << c.file;
        EXPECT_TRUE(result.error().starts_with(c.prefix)) << c.file << ": " << result.error();
        EXPECT_GT(result.error().size(), std::string_view(c.prefix).size()) << c.file;
    }
}

// A package whose entries are encrypted (zip -P) is not damaged: a password
// would read it, and the user is told so.
TEST(OoxmlFiles, EncryptedEntriesAskForAPassword) {
    // One package per format with an encrypted entry. Each message names the part that could not
    // be read: the document, a slide or a worksheet.
    const auto dir = scratch_dir("ooxml_locked");
    write_zip(dir / "locked.docx", {{"word/document.xml", docx_body(para("x"))}}, "deflate",
              "secret");
    write_zip(dir / "locked.pptx", {{"ppt/slides/slide1.xml", slide(para("x"))}}, "deflate",
              "secret");
    write_zip(dir / "locked.xlsx", {{"xl/worksheets/sheet1.xml", "<worksheet/>"}}, "deflate",
              "secret");
    using Reader = Result<std::string> (*)(const std::filesystem::path&);
    const struct {
        Reader reader;
        const char* file;
        const char* error;
    } cases[] = {
        {extract_docx_text, "locked.docx", "docx encrypted: password required"},
        {extract_pptx_text, "locked.pptx", "pptx slide encrypted: password required"},
        {extract_xlsx_text, "locked.xlsx", "xlsx worksheet encrypted: password required"},
    };
    for (const auto& c : cases) {
        auto result = c.reader(dir / c.file);
        ASSERT_FALSE(result.ok()) << c.file;
        EXPECT_EQ(result.error(), c.error) << c.file;
        // The kind is checked as well as the text, so encryption is reported apart from damaged
        // archives.
        EXPECT_EQ(result.error_kind(), ErrorKind::encrypted) << c.file;
    }
}

// Entries are stored uncompressed and read in shuffled order. Entry 0 is read twice, showing that
// an entry can be read again after read_directory.
TEST(ZipReader, RandomAccessInAnyOrder) {
    auto dir = scratch_dir("zip_random");
    Parts parts;
    for (int i = 0; i < 12; ++i)
        parts.emplace_back("e" + std::to_string(i), "data" + std::to_string(i));
    write_zip(dir / "a.zip", parts, "store");
    auto zip = ZipReader::open_file(dir / "a.zip");
    ASSERT_TRUE(zip.ok());
    ASSERT_TRUE(zip->read_directory().ok());
    for (int i : {5, 6, 2, 11, 0, 0, 3}) {
        ZipEntryRead e = zip->read_entry("e" + std::to_string(i));
        ASSERT_TRUE(e.ok()) << i << e.reason;
        EXPECT_EQ(e.data, "data" + std::to_string(i));
    }
    auto names = zip->entry_names();
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(names->size(), 12u);
    EXPECT_EQ(zip->read_entry("nope").status, ZipEntryRead::Status::open_failed);
    EXPECT_EQ(zip->read_entry("e1").data, "data1");
}

// The second argument of read_entry is a byte limit. The 5000-byte entry is over 4096, so it fails
// with empty data and a reason that names the limit.
TEST(ZipReader, EntryLargerThanLimitIsAReadError) {
    auto dir = scratch_dir("zip_limit");
    write_zip(dir / "a.zip", {{"big", std::string(5000, 'z')}, {"small", "ok"}});
    auto zip = ZipReader::open_file(dir / "a.zip");
    ASSERT_TRUE(zip.ok());
    ASSERT_TRUE(zip->read_directory().ok());
    ZipEntryRead big = zip->read_entry("big", 4096);
    EXPECT_EQ(big.status, ZipEntryRead::Status::read_failed);
    EXPECT_NE(big.reason.find("larger than 4096 bytes"), std::string::npos) << big.reason;
    EXPECT_TRUE(big.data.empty());
    EXPECT_EQ(zip->read_entry("small").data, "ok");  // the reader recovers
}

// The entry is written directly with libarchive so that its inflated size can exceed
// kMaxZipEntrySize by 1 MiB while the archive stays small.
TEST(Docx, HighlyCompressedDocumentIsRefused) {
    // document.xml inflates to more than the per-entry limit: the reader
    // stops at the limit instead of allocating the whole part.
    auto dir = scratch_dir("docx_bomb");
    const auto path = dir / "bomb.docx";
    {
        // Both unique_ptrs free their libarchive objects when this block ends, after the archive
        // has been closed and before the reader opens the file.
        std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                                  &archive_write_free);
        archive_write_set_format_zip(a.get());
        archive_write_set_options(a.get(), "zip:compression=deflate");
        archive_write_open_filename(a.get(), path.c_str());
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                        &archive_entry_free);
        const std::size_t total = kMaxZipEntrySize + (1 << 20);
        archive_entry_set_pathname(e.get(), "word/document.xml");
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(total));
        archive_write_header(a.get(), e.get());
        // The data is spaces in 1 MiB blocks. Spaces deflate to very little, which keeps the file
        // under the 4 MiB checked below.
        const std::string block(1 << 20, ' ');
        for (std::size_t done = 0; done < total; done += block.size()) {
            archive_write_data(a.get(), block.data(), block.size());
        }
        archive_write_close(a.get());
    }
    // Confirms the test builds a highly compressed archive, so the refusal comes from the inflated
    // size and not from the file size.
    ASSERT_LT(std::filesystem::file_size(path), 4u << 20);
    auto text = extract_docx_text(path);
    ASSERT_FALSE(text.ok());
    EXPECT_TRUE(text.error().starts_with("docx read xml error: entry word/document.xml is larger"))
        << text.error();
}

}  // namespace
}  // namespace corvel::office
