// What a reader of a document sees, in the order it sees it: numbers as
// their cells' formats show them, sheets and slides in the order of their
// workbook or presentation, tracked deletions left out, comments, notes,
// headers and footers as text of their own, symbol-font characters as the
// characters they draw.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "mail/rtf_text.h"
#include "office/cell_format.h"
#include "office/legacy_office.h"
#include "office/odf.h"
#include "office/ooxml.h"
#include "test_support.h"

namespace corvel::office {
namespace {

using namespace testing;

// Each case gives a raw value and a format code to format_cell_value in the 1900 date system
// (false) and expects the exact string. For example, 0.256 under "0.0%" is multiplied by 100 to
// give 25.6%. 1234567 under "#,##0," is divided by 1000 for the trailing comma, so 1234.567 rounds
// to "1,235K". 45366.587 keeps .587 of a day, which is 14.088 hours, so "h:mm AM/PM" shows 2:05
// PM.
TEST(CellFormat, NumbersAsTheirFormatShowsThem) {
    struct Case {
        double value;
        const char* code;
        const char* shown;
    } cases[] = {
        {0.256, "0.0%", "25.6%"},
        {1234.5, "#,##0.00\\ \"€\"", "1,234.50 €"},
        {1234.5, "#,##0.00 [$€-407]", "1,234.50 €"},
        {1234, "00000", "01234"},
        {-1500, "$#,##0.00_);($#,##0.00)", "($1,500.00)"},
        {1500, "$#,##0.00_);($#,##0.00)", "$1,500.00"},
        {-1500, "#,##0.00", "-1,500.00"},
        {0, "0.00;-0.00;\"zero\"", "zero"},
        {0.30000000000000004, "General", "0.3"},
        {1234567, "#,##0", "1,234,567"},
        {1234567, "#,##0,\"K\"", "1,235K"},
        {0.5, "#.##", ".5"},
        {12, "#.00", "12.00"},
        {123456, "0.00E+00", "1.23E+05"},
        {0.000123, "0.0E+0", "1.2E-4"},
        {12345, "##0.0E+0", "12.3E+3"},
        {7, "\"No. \"0", "No. 7"},
        {3, "[<5]\"low\";\"high\"", "low"},
        {9, "[<5]\"low\";\"high\"", "high"},
        {-0.001, "0.00", "0.00"},
        {123456789, "000-00-0000", "123-45-6789"},
        // Dates and times in the 1900 system.
        {45366, "mmmm d, yyyy", "March 15, 2024"},
        {45366, "yyyy\"年\"m\"月\"d\"日\"", "2024年3月15日"},
        {45366, "m/d/yyyy", "3/15/2024"},
        {45366, "dddd, d-mmm-yy", "Friday, 15-Mar-24"},
        {45366, "[$-F800]dddd, mmmm dd, yyyy", "Friday, March 15, 2024"},
        {45366.587, "h:mm AM/PM", "2:05 PM"},
        {45366.4375, "yyyy-mm-dd hh:mm:ss", "2024-03-15 10:30:00"},
        {1.5, "[h]:mm:ss", "36:00:00"},
        {0.000011574, "mm:ss.0", "00:01.0"},
        {60, "yyyy-mm-dd", "1900-02-29"},
        // Day 0 (a time of day alone) as LibreOffice shows it; day 1 is
        // Excel's first of January.
        {0.5, "m/d/yyyy h:mm", "12/30/1899 12:00"},
        {0, "yyyy-mm-dd", "1899-12-30"},
        {0.999, "yyyy-mm-dd", "1899-12-30"},
        {1, "yyyy-mm-dd", "1900-01-01"},
        {59, "yyyy-mm-dd", "1900-02-28"},
        {61, "yyyy-mm-dd", "1900-03-01"},
        {-1, "yyyy-mm-dd", "-1"},
        {1e7, "yyyy-mm-dd", "10000000"},
    };
    // Serial 60 is the 29 February 1900 that the 1900 system counts although that year had none,
    // so 61 lands on 1 March. The values -1 and 1e7 lie outside the date range and come back as
    // plain numbers, not dates. -0.001 under "0.00" rounds to zero and shows no minus sign.
    // 123456789 under "000-00-0000" fills the literal dashes digit by digit.
    for (const Case& c : cases) {
        EXPECT_EQ(format_cell_value(c.value, c.code, false), c.shown) << c.code << " " << c.value;
    }
    // The 1904 system counts from 1 January 1904.
    EXPECT_EQ(format_cell_value(0, "yyyy-mm-dd", true), "1904-01-01");
    // The same day in the 1904 system is 1462 serials lower (45366 - 1462 = 43904). Built-in id 14
    // must supply a month/day/year code of its own, since no code is stored for it.
    EXPECT_EQ(format_cell_value(43904, builtin_number_format(14), true), "3/15/2024");
}

// General as LibreOffice saves a sheet as text "as shown" (each value
// below was checked against its CSV export of the same workbook), with the
// exponent as the sheet shows it.
TEST(CellFormat, GeneralShowsWhatLibreOfficeSaves) {
    // Fractional values round to 15 significant digits: 1/3 gives fifteen 3s, and 2000/3 rounds
    // its fifteenth digit up to 7. The 16-digit whole number 1234567890123456 still prints in
    // full, but a 17-digit one switches to 1.23456789012346E+16. Small values stay plain down to
    // 1e-9 and switch to the exponent form at 1e-10. NaN shows as #NUM!, and negative zero loses
    // its sign.
    struct Case {
        double value;
        const char* shown;
    } cases[] = {
        {0.1 + 0.2, "0.3"},
        {1.0 / 3, "0.333333333333333"},
        {2000.0 / 3, "666.666666666667"},
        {123456789.12345679, "123456789.123457"},
        {123456789012.345, "123456789012.345"},
        {0.000123456789012345, "0.000123456789012345"},
        {1234567890123456.0, "1234567890123456"},
        {12345678901234567.0, "1.23456789012346E+16"},
        {1e20, "1E+20"},
        {1e100, "1E+100"},
        {1e-9, "0.000000001"},
        {1e-10, "1E-10"},
        {1.5e-300, "1.5E-300"},
        {-123456.789, "-123456.789"},
        {-2.5, "-2.5"},
        {NAN, "#NUM!"},
        {-0.0, "0"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_general(c.value), c.shown) << c.value;
}

// Fractions as LibreOffice shows them (its CSV export of the same codes,
// the padding spaces aside).
TEST(CellFormat, FractionsShowTheClosestFraction) {
    // The count of ? in the denominator bounds its digits, and the closest fraction within that
    // bound wins. For 3.14159265, one digit gives 1/7 (0.1429), two give 14/99 (0.14141) and three
    // give 16/113 (0.141593). When the remainder rounds to no fraction, as 0.01 or 12.9999 with
    // one digit, only the whole part shows. Without #, the whole part folds into the numerator, so
    // 1.25 becomes 5/4.
    struct Case {
        const char* code;
        double value;
        const char* shown;
    } cases[] = {
        {"# ?/?", 1.25, "1 1/4"},
        {"# ?/?", 0.333333333, "1/3"},
        {"# ?/?", 3.14159265, "3 1/7"},
        {"# ?/?", -2.5, "-2 1/2"},
        {"# ?/?", 0.01, "0"},
        {"# ?/?", 12.9999, "13"},
        {"# ?\?/?\?", 3.14159265, "3 14/99"},
        {"# ?\?/?\?", 0.01, "1/99"},
        {"# ??\?/??\?", 3.14159265, "3 16/113"},
        {"?/?", 1.25, "5/4"},
        {"?/?", 3.14159265, "22/7"},
        {"?/?", 0.01, "0/1"},
        {"?/?", -2.5, "-5/2"},
        {"# ?/4", 0.333333333, "1/4"},
        {"# ?/4", -2.5, "-2 2/4"},
        {"?/8", 3.14159265, "25/8"},
        {"0 ?/?", 0.333333333, "0 1/3"},
        {"# ?/? \"cups\"", 1.5, "1 1/2 cups"},
    };
    // A written denominator is kept and never reduced: 3.14159265 under "?/8" is 25.13 eighths,
    // rounded to 25/8, and -2.5 under "# ?/4" shows 2/4. The sign goes before the whole part. A
    // leading 0 forces a zero whole part to show, as in "0 1/3". Text after the fraction is
    // appended as written.
    for (const Case& c : cases) {
        EXPECT_EQ(format_cell_value(c.value, c.code, false), c.shown) << c.code << " " << c.value;
    }
}

// The East Asian built-in ids carry no code in the file; they show a date
// (or, 32 to 35, a time) as LibreOffice shows them, never a bare serial.
TEST(CellFormat, EastAsianBuiltinIdsShowDatesAndTimes) {
    // Each of these ids must map to a date-only code: 45366.5 carries a half-day time part, yet
    // every id shows just 3/15/2024.
    for (std::uint32_t id : {27u, 28u, 29u, 30u, 31u, 36u, 50u, 51u, 54u, 58u}) {
        EXPECT_EQ(format_cell_value(45366.5, builtin_number_format(id), false), "3/15/2024") << id;
    }
    // Ids 32 to 35 must map to a time code: 0.75 of a day is 18 hours, shown as 18:00:00.
    for (std::uint32_t id : {32u, 33u, 34u, 35u}) {
        EXPECT_EQ(format_cell_value(0.75, builtin_number_format(id), false), "18:00:00") << id;
    }
    // Id 59 is outside the date and time ids and maps to General.
    EXPECT_EQ(builtin_number_format(59), "General");
}

// Each malformed or oversized code is run against zero, a negative, the largest double, a tiny
// negative and a date serial. The test only asks that formatting returns and that no result
// exceeds 400 characters. So a code of 5000 zeros or 400 decimals must be cut down, not echoed in
// full.
TEST(CellFormat, HostileCodesEndAndStayBounded) {
    const std::string long_code(5000, '0');
    const std::string many_decimals = "0." + std::string(400, '0');
    const std::string brackets(300, '[');
    for (const std::string& code :
         {long_code, many_decimals, brackets, std::string("\"unclosed"), std::string("0E+"),
          std::string(";;;;;;"), std::string("[>]0"), std::string("\\"), std::string("_"),
          std::string("[$-F800"), std::string("0.0E+0000000000")}) {
        for (double v : {0.0, -1.0, 1e308, -1e-308, 45366.5}) {
            const std::string shown = format_cell_value(v, code, false);
            EXPECT_LE(shown.size(), 400u) << code;
        }
    }
}

// Fixtures are found from CORVEL_SOURCE_DIR, so the result does not depend on the working
// directory.
std::filesystem::path reading_fixture(const std::string& name) {
    return std::filesystem::path(CORVEL_SOURCE_DIR) / "tests/fixtures/reading" / name;
}

// Splits with std::getline, so a final newline adds no empty last entry, and text without any
// newline still yields its one line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The OOXML and the legacy binary workbook are both checked against one expected file, named after
// the fixture plus .shown.txt. Each expected line must occur in the extracted text at an offset no
// earlier than the previous line's. Extra text between lines is allowed, but reordering is not.
TEST(Reading, WorkbooksShowNumbersAsLibreOfficeShowsThemAndSheetsInOrder) {
    for (const char* name : {"numbers.xlsx", "numbers.xls"}) {
        SCOPED_TRACE(name);
        const std::filesystem::path path = reading_fixture(name);
        auto text = path.extension() == ".xlsx" ? extract_xlsx_text(path)
                                                : extract_legacy_office_text(path);
        ASSERT_TRUE(text.ok()) << text.error();
        std::size_t last = 0;
        for (const std::string& line : lines_of(read_file(path.string() + ".shown.txt"))) {
            const std::size_t at = text->find(line);
            ASSERT_NE(at, std::string::npos) << "missing: " << line << "\nin:\n" << *text;
            EXPECT_GE(at, last) << "out of order: " << line;  // s2x ... s11x, not s10x first
            last = at;
        }
    }
}

// Each present string must appear at or after the previous one, so the order of body, comments,
// notes, headers and footers is checked as each format lists it. Each absent string is text a
// reader must drop: words inside tracked deletions and, where listed, a reviewer's name or a
// revision date.
TEST(Reading, RevisionsCommentsNotesAndMarginsOfDocuments) {
    struct Case {
        const char* file;
        std::vector<std::string> present;  // in this order
        std::vector<std::string> absent;
    } cases[] = {
        {"revisions.odt",
         {"Kept words before kept words after.", "Clause text. Next sentence.",
          "Check this clause quince.", "Footnote about saffron.", "Running header tamarind",
          "Running footer juniper"},
         {"struck", "obsolete", "Reviewer", "2024-02-02"}},
        {"revisions.doc",
         {"Kept words before kept words after.", "Footnote about saffron.",
          "Check this clause quince."},
         {"struck", "obsolete"}},
        {"revisions.rtf",
         {"Kept words before kept words after.", "Closing line.", "Running header tamarind",
          "Check this clause quince.", "Footnote about saffron."},
         {"struck", "obsolete", "Reviewer"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::filesystem::path path = reading_fixture(c.file);
        std::string text;
        // The reader is chosen by extension: .odt goes to the ODF reader and .doc to the
        // compound-file reader. Anything else, here .rtf, is read whole from disk as RTF.
        if (path.extension() == ".odt") {
            auto r = extract_odf_text(path, "odt");
            ASSERT_TRUE(r.ok()) << r.error();
            text = *r;
        } else if (path.extension() == ".doc") {
            auto r = extract_legacy_office_text(path);
            ASSERT_TRUE(r.ok()) << r.error();
            text = *r;
        } else {
            text = rtf_document_text(read_file(path));
        }
        std::size_t last = 0;
        for (const std::string& s : c.present) {
            const std::size_t at = text.find(s);
            ASSERT_NE(at, std::string::npos) << "missing: " << s << "\nin:\n" << text;
            EXPECT_GE(at, last) << "out of order: " << s;
            last = at;
        }
        for (const std::string& s : c.absent) {
            EXPECT_EQ(text.find(s), std::string::npos) << "kept: " << s << "\nin:\n" << text;
        }
    }
}

// odf_content_text takes content XML directly. sheet wraps the given rows in the minimal document,
// body, spreadsheet and table nesting, binding each prefix used to a one-letter URI.
TEST(Reading, OpenDocumentRepeatedRowsAndShownDates) {
    const std::string ns = "xmlns:office=\"o\" xmlns:table=\"t\" xmlns:text=\"x\"";
    auto sheet = [&](const std::string& rows) {
        return "<office:document " + ns + "><office:body><office:spreadsheet><table:table>" + rows +
               "</table:table></office:spreadsheet></office:body></office:document>";
    };
    struct Case {
        const char* name;
        std::string rows;
        std::string text;
    } cases[] = {
        {"a repeated row is shown as often as it stands",
         "<table:table-row table:number-rows-repeated=\"3\"><table:table-cell><text:p>same</text:p>"
         "</table:table-cell></table:table-row>",
         "same\nsame\nsame"},
        {"the blank million-row tail costs nothing",
         "<table:table-row><table:table-cell><text:p>last</text:p></table:table-cell>"
         "</table:table-row><table:table-row table:number-rows-repeated=\"1048000\">"
         "<table:table-cell table:number-columns-repeated=\"1024\"/></table:table-row>",
         "last"},
        {"a date cell shows its text, not its stored value",
         "<table:table-row><table:table-cell office:value-type=\"date\" "
         "office:date-value=\"2024-03-15\"><text:p>March 15, 2024</text:p></table:table-cell>"
         "</table:table-row>",
         "March 15, 2024"},
        {"a date cell without text shows its value",
         "<table:table-row><table:table-cell office:value-type=\"date\" "
         "office:date-value=\"2024-03-15T00:00:00\"/></table:table-row>",
         "2024-03-15"},
    };
    // A repeated row expands to one line per repetition, joined by newlines. The blank tail of
    // 1048000 rows of 1024 empty cells, over a billion cells, must yield nothing. A date cell
    // prefers its shown paragraph text; with none, its date-value is shown with the T00:00:00
    // midnight time dropped.
    for (const Case& c : cases) {
        auto text = odf_content_text(sheet(c.rows));
        ASSERT_TRUE(text.ok()) << c.name;
        EXPECT_EQ(*text, c.text) << c.name;
    }
    // A non-blank row repeated a million times stops at the cap.
    BoundedText out(4096);
    // A non-blank repeated row cannot be skipped, so the BoundedText limit of 4096 must stop the
    // expansion. cut() reports that text was dropped, and size() stays within the limit.
    ASSERT_TRUE(
        append_odf_content_text(sheet("<table:table-row table:number-rows-repeated=\"1000000\">"
                                      "<table:table-cell><text:p>row</text:p></table:table-cell>"
                                      "</table:table-row>"),
                                out)
            .ok());
    EXPECT_TRUE(out.cut());
    EXPECT_LE(out.size(), 4096u);
}

// w:sym carries a font name and a hexadecimal character code. For Symbol and Wingdings codes in
// the F0xx range, the reader must give the Unicode character the glyph draws: Symbol F061 gives α,
// F0B3 gives ≥, and Wingdings F0FC gives a check mark.
TEST(Reading, DocxSymbolsAndSoftHyphens) {
    auto body = [](const std::string& runs) {
        return "<w:document xmlns:w=\"w\"><w:body><w:p>" + runs + "</w:p></w:body></w:document>";
    };
    struct Case {
        std::string runs;
        const char* text;
    } cases[] = {
        {"<w:r><w:t>Checked</w:t></w:r><w:r><w:sym w:font=\"Wingdings\" w:char=\"F0FC\"/></w:r>",
         "Checked\u2713"},
        {"<w:r><w:sym w:font=\"Symbol\" w:char=\"F061\"/><w:t>-rays</w:t></w:r>", "\u03b1-rays"},
        {"<w:r><w:sym w:font=\"Symbol\" w:char=\"F0B3\"/><w:t> 5</w:t></w:r>", "\u2265 5"},
        // A dingbat without a Unicode character is left out, never a letter.
        {"<w:r><w:t>Box</w:t><w:sym w:font=\"Wingdings\" w:char=\"F0E3\"/></w:r>", "Box"},
        {"<w:r><w:t>Sign</w:t><w:sym w:font=\"Wingdings 2\" w:char=\"F050\"/></w:r>", "Sign"},
        // A symbol in an ordinary font is the character it names.
        {"<w:r><w:sym w:font=\"Arial\" w:char=\"20AC\"/></w:r>", "\u20ac"},
        {"<w:r><w:t>hy\u00adphen</w:t><w:softHyphen/><w:t>ated</w:t></w:r>", "hyphenated"},
    };
    // A U+00AD soft hyphen inside w:t and a w:softHyphen element both vanish, so "hy", "phen" and
    // "ated" join into one word.
    for (const Case& c : cases) {
        auto text = docx_document_text(body(c.runs));
        ASSERT_TRUE(text.ok()) << c.runs;
        EXPECT_EQ(*text, c.text) << c.runs;
    }
}

// Packages whose part names disagree with their own order lists.
TEST(Reading, PackagesInTheirListedOrder) {
    auto dir = scratch_dir("reading_order");
    const std::string rels_head =
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    // Builds one Relationship with its type under the officeDocument relationships namespace. Id
    // and Target go in as given, so a target may be relative or absolute.
    auto rel = [](const char* id, const char* type, const char* target) {
        return std::string("<Relationship Id=\"") + id +
               "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" +
               type + "\" Target=\"" + target + "\"/>";
    };
    auto sheet = [](const char* word) {
        return std::string("<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>") + word +
               "</t></is></c></row></sheetData></worksheet>";
    };
    // The workbook lists sheet A as rId3 and then B as rId1. rId3 points at the absolute target
    // /xl/worksheets/sheet10.xml, and rId1 at sheet1.xml relative to xl/, so both forms must
    // resolve. sheet2.xml is in the ZIP but in no list.
    write_zip(dir / "book.xlsx",
              {{"xl/worksheets/sheet1.xml", sheet("first part")},
               {"xl/worksheets/sheet2.xml", sheet("second part")},
               {"xl/worksheets/sheet10.xml", sheet("tenth part")},
               {"xl/workbook.xml",
                "<workbook xmlns:r=\"r\"><sheets><sheet name=\"A\" sheetId=\"1\" r:id=\"rId3\"/>"
                "<sheet name=\"B\" sheetId=\"2\" r:id=\"rId1\"/></sheets></workbook>"},
               {"xl/_rels/workbook.xml.rels",
                rels_head + rel("rId1", "worksheet", "worksheets/sheet1.xml") +
                    rel("rId3", "worksheet", "/xl/worksheets/sheet10.xml") + "</Relationships>"}});
    auto book = extract_xlsx_text(dir / "book.xlsx");
    ASSERT_TRUE(book.ok()) << book.error();
    // Listed sheets first, in the workbook's order; an unlisted part after them.
    EXPECT_EQ(*book, "tenth part\nfirst part\nsecond part");

    auto slide = [](const char* word) {
        return std::string("<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><a:p><a:r><a:t>") + word +
               "</a:t></a:r></a:p></p:sld>";
    };
    // The presentation lists rId7 (slide2.xml) before rId2 (slide1.xml), with ids 257 before 256.
    // Slides must therefore follow list order, not part numbers or ids. Each slide reaches its
    // notes only through its own rels, and the notes numbering runs crosswise to the slide
    // numbering.
    write_zip(dir / "deck.pptx",
              {{"ppt/slides/slide1.xml", slide("made first")},
               {"ppt/slides/slide2.xml", slide("shown first")},
               {"ppt/notesSlides/notesSlide1.xml", slide("note of shown first")},
               {"ppt/notesSlides/notesSlide2.xml", slide("note of made first")},
               {"ppt/slides/_rels/slide1.xml.rels",
                rels_head + rel("rId9", "notesSlide", "../notesSlides/notesSlide2.xml") +
                    "</Relationships>"},
               {"ppt/slides/_rels/slide2.xml.rels",
                rels_head + rel("rId9", "notesSlide", "../notesSlides/notesSlide1.xml") +
                    "</Relationships>"},
               {"ppt/presentation.xml",
                "<p:presentation xmlns:p=\"p\" xmlns:r=\"r\"><p:sldIdLst>"
                "<p:sldId id=\"257\" r:id=\"rId7\"/><p:sldId id=\"256\" r:id=\"rId2\"/>"
                "</p:sldIdLst></p:presentation>"},
               {"ppt/_rels/presentation.xml.rels",
                rels_head + rel("rId2", "slide", "slides/slide1.xml") +
                    rel("rId7", "slide", "slides/slide2.xml") + "</Relationships>"}});
    auto deck = extract_pptx_text(dir / "deck.pptx");
    ASSERT_TRUE(deck.ok()) << deck.error();
    // Slide texts come first, then an empty line, then the notes in slide order, not in the notes
    // parts' numbering.
    EXPECT_EQ(*deck, "shown first\nmade first\n\nnote of shown first\nnote of made first");
}

}  // namespace
}  // namespace corvel::office
