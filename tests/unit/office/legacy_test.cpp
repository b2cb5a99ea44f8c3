/*
 * Tests the legacy Office readers on byte streams assembled in this file: the shared text helpers
 * (8-bit and UTF-16 decoding, normalizing, the text check, the run scanner, stream reading), the
 * Excel workbook reader, the PowerPoint reader, and the entry point that picks a reader from the
 * streams a compound file holds. Records are built with rec for workbooks and prec for
 * presentations, on top of le16, le32 and utf16 from cfb_support.h. Each test therefore controls
 * the exact bytes, lengths and truncation points. Readers get the bytes through bytes_of, and
 * compound files are written with write_cfb into a scratch directory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "cfb_support.h"
#include "office/legacy_office.h"
#include "office/legacy_text.h"
#include "test_support.h"

namespace corvel::office {
namespace {

using testing::scratch_dir;
using testing::write_cfb;

using testing::le16;
using testing::le32;
using testing::utf16;
// memcpy copies the double's bits without aliasing; writing the low 32 bits first gives its 8
// little-endian bytes whatever the host's byte order.
std::string f64(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return le32(static_cast<std::uint32_t>(bits)) + le32(static_cast<std::uint32_t>(bits >> 32));
}
Bytes bytes_of(const std::string& s) { return as_bytes(s); }

// ------------------------------------------------------------ shared text

TEST(LegacyText, Decode8Bit) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"\x80 \x81 \xe9", "\u20ac \u0081 \u00e9"},
        {"\xEF\xBB\xBFh\xC3\xA9", "h\u00e9"},
        {"\xEF\xBB", "\u00ef\u00bb"},  // too short for the UTF-8 mark
        {std::string("\xFF\xFEh\0i\0", 6), "hi"},
        {std::string("\xFE\xFF\0h\0i", 6), "hi"},
        {"\xEF\xBB\xBF\xFF", "\uFFFD"},
    };
    // Per the cases, 0x80 maps to the euro sign while 0x81 keeps its code point, FF FE and FE FF
    // select little- and big-endian UTF-16, and invalid bytes after a UTF-8 mark become U+FFFD.
    for (const auto& c : cases) EXPECT_EQ(decode_8bit_text(bytes_of(c.in)), c.out) << c.in;
}

TEST(LegacyText, DecodeUtf16) {
    // NUL units are dropped at both ends; unlike the 8-bit decoder, a leading FF FE is kept as
    // U+FEFF, and a lone high surrogate or an odd last byte becomes U+FFFD.
    EXPECT_EQ(decode_utf16le_text(bytes_of(std::string("\0\0h\0i\0\0\0", 8))), "hi");
    EXPECT_EQ(decode_utf16le_text(bytes_of(std::string("\xFF\xFEh\0", 4))), "\uFEFFh");
    EXPECT_EQ(decode_utf16le_text(bytes_of(std::string("h\0\x00\xD8", 4))), "h\uFFFD");
    EXPECT_EQ(decode_utf16le_text(bytes_of(std::string("h\0i", 3))), "h\uFFFD");
}

TEST(LegacyText, Normalize) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\rb\r\nc\n\n", "a\nb\nc"},
        {"  padded \t\n\u3000wide\u3000", "padded\nwide"},
        {std::string("\0 x \0", 5), "x"},
        {std::string(" \0x", 3), std::string("\0x", 2)},  // NULs first, then white space
        {"\n \n\t\n", ""},
        {"", ""},
    };
    // Per the cases, CR and CRLF become LF, lines lose white space including U+3000, and blank
    // lines vanish; in " \0x" no NUL is at an end when NULs are stripped, so only the space goes.
    for (const auto& c : cases) EXPECT_EQ(normalize_text(c.in), c.out);
}

TEST(LegacyText, LooksLikeText) {
    struct Case {
        std::string text;
        bool expected;
    } cases[] = {
        {"abc", true},
        {"ab!", false},                 // two alphanumerics
        {"\u00e9\u00e8\u00ea", true},   // 2-byte letters just pass
        {"\u0661\u0662\u0663", true},   // Arabic-Indic digits are numeric
        {"\u4e2d\u6587\u5b57", false},  // 3-byte characters fail the ratio
        {"ab\x01\x02\x03\x04\x05"
         "c",
         false},
        {"   ", false},
        {"a1 b2", true},
    };
    // Per the cases, three 2-byte letters pass while three 3-byte characters fail, two letters and
    // a mark are too few, and control bytes among letters fail.
    for (const auto& c : cases) EXPECT_EQ(looks_like_text(c.text), c.expected) << c.text;
}

TEST(LegacyText, ScanFindsRunsInBothWidthsAndOrder) {
    // 8-bit: a 7-letter run is dropped, an 8-letter run kept; CR splits lines.
    const std::string eight = std::string(
        "\x01"
        "Sevenly\x02"
        "Eightish\x03"
        "Para one\rPara two\x04");
    // The bytes 0x01 to 0x04 end runs, so the result lists exactly the kept runs in file order.
    auto runs = scan_text_runs(bytes_of(eight));
    EXPECT_EQ(runs, (std::vector<std::string>{"Eightish", "Para one\nPara two"}));

    // UTF-16 at offset 0 and at offset 1 come before the 8-bit runs. The
    // U+0300 units (a combining mark) end the runs in both alignments.
    const std::string even = utf16(u"Unicode words") + std::string("\x00\x03", 2);
    // A leading NUL shifts this string's UTF-16 units to odd offsets.
    const std::string odd =
        std::string(1, '\0') + utf16(u"Shifted text") + std::string("\x00\x03", 2);
    // The 8-bit pass does not report the UTF-16 words again: their letters alternate with NULs,
    // giving runs far shorter than eight characters.
    runs = scan_text_runs(bytes_of(even + odd + "\x01plain bytes\x01"));
    EXPECT_EQ(runs, (std::vector<std::string>{"Unicode words", "Shifted text", "plain bytes"}));

    // U+2019 is neither in the accepted ranges nor alphanumeric: it splits.
    runs = scan_text_runs(bytes_of(utf16(u"Document\u2019s long title")));
    EXPECT_EQ(runs, (std::vector<std::string>{"Document", "s long title"}));

    // A CJK run passes the UTF-16 scanner but not the filter.
    runs = scan_text_runs(bytes_of(utf16(u"\u4e2d\u6587\u5b57\u4e2d\u6587")));
    // Only the absence of CJK runs is checked; whatever else the scanner returns is not.
    for (const auto& run : runs) EXPECT_EQ(run.find("\u4e2d"), std::string::npos) << run;
}

TEST(LegacyText, ReadStreamErrors) {
    auto dir = scratch_dir("read_stream");
    write_cfb(dir / "a.cfb", {{"Data", "1234"}, {"Store/Inner", "x"}});
    auto file = CompoundFile::open(dir / "a.cfb");
    ASSERT_TRUE(file.ok()) << file.error();
    auto data = read_stream(*file, "Data");
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data->size(), 4u);
    auto missing = read_stream(*file, "Nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().starts_with("open stream Nope error: ")) << missing.error();
    // Naming a storage fails at the open step, like a name that does not exist.
    auto storage = read_stream(*file, "Store");
    ASSERT_FALSE(storage.ok());
    EXPECT_TRUE(storage.error().starts_with("open stream Store error: ")) << storage.error();
    // With 3 as the third argument, the 4-byte Data stream opens but fails at the read step.
    auto big = read_stream(*file, "Data", 3);
    ASSERT_FALSE(big.ok());
    EXPECT_TRUE(big.error().starts_with("read stream Data error: ")) << big.error();
}

// ------------------------------------------------------------ Excel

std::string rec(unsigned type, const std::string& body) {
    // A workbook record: 2-byte type, 2-byte body length, then the body; le16 keeps only the low
    // 16 bits of the length.
    return le16(type) + le16(static_cast<unsigned>(body.size())) + body;
}
std::string bof(unsigned kind) {
    // The tests use kind 0x0005 to open the globals and 0x0010 to open a worksheet.
    return rec(0x0809, le16(0x0600) + le16(kind) + std::string(12, '\0'));
}
std::string eof() { return rec(0x000A, ""); }
std::string boundsheet(const std::string& name) {
    // The name's length is a single byte, followed by a zero option byte and the 8-bit name.
    return rec(0x0085, le32(0) + std::string(2, '\0') + char(name.size()) + '\0' + name);
}
// Row, column, then style index 15 for every cell built this way.
std::string cell(unsigned row, unsigned col) { return le16(row) + le16(col) + le16(15); }
std::string sst_string(const std::string& s) {
    // A 2-byte character count, a zero option byte for 8-bit characters, then the characters.
    return le16(static_cast<unsigned>(s.size())) + '\0' + s;
}
std::string sst(std::initializer_list<std::string> strings) {
    // Both 32-bit count fields are written as 9 whatever the number of strings given.
    std::string body = le32(9) + le32(9);
    for (const auto& s : strings) body += sst_string(s);
    return rec(0x00FC, body);
}
std::string labelsst(unsigned row, unsigned col, std::uint32_t index) {
    return rec(0x00FD, cell(row, col) + le32(index));
}
std::string number(unsigned row, unsigned col, double v) {
    return rec(0x0203, cell(row, col) + f64(v));
}
std::string rk(unsigned row, unsigned col, std::uint32_t v) {
    return rec(0x027E, cell(row, col) + le32(v));
}

TEST(Xls, SheetsRowsAndSharedStrings) {
    // Trace: the globals name the sheets Data and " Notes ", and the unnamed third sheet shows as
    // Sheet3. String 1 is blank and index 99 has no string, so row 1 keeps only Third and row 2
    // vanishes. The empty second sheet still prints its trimmed name. Per the expectation, 0x403
    // in column 0 gives 2.56 and 0x402 in column 2 gives 256, in column order with no tab for
    // column 1.
    const std::string stream = bof(0x0005) + boundsheet("Data") + boundsheet(" Notes ") +
                               sst({"Name", "   ", "Third"}) + eof() + bof(0x0010) +
                               labelsst(0, 0, 0) + number(0, 1, 42) + labelsst(1, 0, 1) +
                               labelsst(1, 1, 2) + labelsst(2, 0, 99) + eof() + bof(0x0010) +
                               eof() + bof(0x0010) + rk(3, 2, 0x402) + rk(3, 0, 0x403) + eof() +
                               labelsst(5, 5, 0);  // outside any worksheet: dropped
    auto text = xls_workbook_text(bytes_of(stream));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "Data\nName\t42\nThird\nNotes\nSheet3\n2.56\t256");
}

TEST(Xls, CellRecords) {
    auto one_cell = [](const std::string& record) {
        auto text = xls_workbook_text(bytes_of(bof(0x0010) + record + eof()));
        // Errors become text, so one table compares both outcomes.
        return text.ok() ? *text : "ERR:" + text.error();
    };
    // A text result: type 0 in byte 6 and FFFF in bytes 12-13.
    const std::string formula_string =
        cell(0, 0) + std::string("\x00\x00\x00\x00\x00\x00\xFF\xFF", 8) + std::string(6, '\0');
    // Row and first column 1 without a style, two RK values each with style 15, then last column
    // 2; per the expectation they give 256 and 1.
    const std::string mulrk_body =
        cell(0, 1).substr(0, 4) + le16(15) + le32(0x402) + le16(15) + le32(0x3FF00000) + le16(2);
    struct Case {
        const char* name;
        std::string record;
        std::string expected;
    } cases[] = {
        {"boolerr error", rec(0x0205, cell(0, 0) + "\x07\x01"), "Sheet1\n#DIV/0!"},
        {"boolerr unknown error", rec(0x0205, cell(0, 0) + "\x63\x01"), "Sheet1\n#ERR99"},
        {"boolerr true", rec(0x0205, cell(0, 0) + std::string("\x01\x00", 2)), "Sheet1\nTRUE"},
        {"boolerr false", rec(0x0205, cell(0, 0) + std::string("\x00\x00", 2)), "Sheet1\nFALSE"},
        {"formula number", rec(0x0006, cell(0, 0) + f64(0.1) + std::string(6, '\0')),
         "Sheet1\n0.1"},
        {"formula string without its STRING record", rec(0x0006, formula_string), "Sheet1"},
        {"formula string", rec(0x0006, formula_string) + rec(0x0207, le16(5) + '\0' + "total"),
         "Sheet1\ntotal"},
        {"formula string after a shared formula",
         rec(0x0006, formula_string) + rec(0x04BC, std::string(10, '\0')) +
             rec(0x0207, le16(2) + '\x01' + utf16(u"\u20ac1")),
         "Sheet1\n\u20ac1"},
        {"formula boolean",
         rec(0x0006, cell(0, 0) + std::string("\x01\x00\x01\x00\x00\x00\xFF\xFF", 8) +
                         std::string(6, '\0')),
         "Sheet1\nTRUE"},
        {"formula error",
         rec(0x0006, cell(0, 0) + std::string("\x02\x00\x2A\x00\x00\x00\xFF\xFF", 8) +
                         std::string(6, '\0')),
         "Sheet1\n#N/A"},
        {"number beyond 64-bit integers", rec(0x0203, cell(0, 0) + f64(1e20)), "Sheet1\n1E+20"},
        {"label 8-bit", rec(0x0204, cell(0, 0) + le16(4) + '\0' + "\x80uro"), "Sheet1\n\u20acuro"},
        {"label utf16", rec(0x0204, cell(0, 0) + le16(2) + '\x01' + utf16(u"\u0416\u0436")),
         "Sheet1\n\u0416\u0436"},
        {"label too short", rec(0x0204, cell(0, 0) + le16(9) + '\0' + "abc"), "Sheet1"},
        {"mulrk", rec(0x00BD, mulrk_body), "Sheet1\n256\t1"},
        {"short number", rec(0x0203, cell(0, 0) + "\x01"), "Sheet1"},
    };
    // A sheet prints its name even when its only cell yields nothing, so Sheet1 heads every
    // expectation; the unknown error code 0x63 shows as #ERR99.
    for (const auto& c : cases) EXPECT_EQ(one_cell(c.record), c.expected) << c.name;
}

TEST(Xls, NumberFormatting) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {3.0, "3"},
        {-0.0, "0"},
        {0.1, "0.1"},
        {1234.5, "1234.5"},
        {-2.25, "-2.25"},
        {1e-7, "1E-07"},
        {1e20, "1E+20"},
        {-1e20, "-1E+20"},
        {42.0, "42"},
        {3.75, "3.75"},
        {0.00001, "0.00001"},
        {1.5e-7, "1.5E-07"},
        {123456789012345.0, "123456789012345"},
        {1e300 * 1e10, "#NUM!"},
        {123456789.125, "123456789.125"},
        {0.30000000000000004, "0.30000000000000004"},
    };
    // Per the cases, integral values lose their decimals, -0 prints as 0, exponents carry a sign
    // and two digits, overflow to infinity prints #NUM!, and 0.30000000000000004 keeps all its
    // digits.
    for (const auto& c : cases) EXPECT_EQ(format_xls_number(c.value), c.text) << c.value;
}

TEST(Xls, DatesByCellFormat) {
    // XF 0 uses built-in format 14 (a date), XF 1 the custom "hh:mm", XF 2
    // the custom "0.00\"m\"" (quoted text is no date part), XF 3 built-in 22;
    // each is shown as the format writes it.
    auto format = [](unsigned id, const std::string& code) {
        // Format id, code length, a zero option byte, then the 8-bit format code.
        return rec(0x041E, le16(id) + le16(static_cast<unsigned>(code.size())) + '\0' + code);
    };
    auto xf = [](unsigned format_id) {
        // XFs are numbered in the order they are written, so these four are XF 0 to 3.
        return rec(0x00E0, le16(0) + le16(format_id) + std::string(16, '\0'));
    };
    auto styled = [](unsigned col, unsigned style, double v) {
        // A number cell in row 0 whose style field is the XF index.
        return rec(0x0203, le16(0) + le16(col) + le16(style) + f64(v));
    };
    const std::string globals =
        format(164, "hh:mm") + format(165, "0.00\"m\"") + xf(14) + xf(164) + xf(165) + xf(22);
    // Column 0 shows 45366 as 3/15/2024, and column 1 shows 0.4375 of a day (10.5 hours) as 10:30.
    // Serial 60 shows as 2/29/1900, a day the 1900 system counts, and style 9, past the four XFs,
    // leaves 7 a plain number.
    const std::string cells = styled(0, 0, 45366) + styled(1, 1, 0.4375) + styled(2, 2, 45366) +
                              styled(3, 3, 45366.4375) + styled(4, 0, 60) + styled(5, 9, 7);
    auto text =
        xls_workbook_text(bytes_of(bof(0x0005) + globals + eof() + bof(0x0010) + cells + eof()));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "Sheet1\n3/15/2024\t10:30\t45366.00m\t3/15/2024 10:30\t2/29/1900\t7");

    // The 1904 date system counts from 1904-01-01.
    auto text1904 = xls_workbook_text(bytes_of(bof(0x0005) + rec(0x0022, le16(1)) + globals +
                                               eof() + bof(0x0010) + styled(0, 0, 43904) + eof()));
    ASSERT_TRUE(text1904.ok()) << text1904.error();
    EXPECT_EQ(*text1904, "Sheet1\n3/15/2024");
}

TEST(Xls, EncryptedWorkbookIsReported) {
    // A record of type 0x002F in the globals makes the reader refuse the workbook, though the
    // sheet after it holds a readable number.
    const std::string stream = bof(0x0005) + rec(0x002F, std::string(54, '\x11')) + eof() +
                               bof(0x0010) + number(0, 0, 1) + eof();
    auto text = xls_workbook_text(bytes_of(stream));
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "xls encrypted: password required");
}

TEST(Xls, SharedStringsContinuedAcrossRecords) {
    // The table spans SST + CONTINUE. The second string's characters are
    // split: the continuation starts with its own option byte, switching the
    // rest of the string to 16-bit characters.
    const std::string head = le32(3) + le32(3) + sst_string("First") + le16(6) + '\0' + "Spl";
    const std::string cont = std::string("\x01", 1) + utf16(u"it\u0142") + sst_string("Last");
    const std::string stream = bof(0x0005) + rec(0x00FC, head) + rec(0x003C, cont) + eof() +
                               bof(0x0010) + labelsst(0, 0, 0) + labelsst(0, 1, 1) +
                               labelsst(0, 2, 2) + eof();
    auto text = xls_workbook_text(bytes_of(stream));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "Sheet1\nFirst\tSplit\u0142\tLast");
}

TEST(Xls, TruncatedStreamKeepsEarlierCells) {
    const std::string full = bof(0x0010) + labelsst(0, 0, 0) + number(1, 0, 7) + number(2, 0, 8);
    // The SST comes before any bof and still serves the sheet; cutting 5 bytes leaves the last
    // 18-byte number record incomplete, so 8 is lost while 7 stays, with no eof needed.
    const std::string stream = sst({"kept"}) + full.substr(0, full.size() - 5);
    auto text = xls_workbook_text(bytes_of(stream));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "Sheet1\nkept\n7");
    // An SST whose last string runs past the data keeps the strings before it.
    auto partial = xls_workbook_text(
        bytes_of(rec(0x00FC, le32(2) + le32(2) + sst_string("ok") + le16(50) + '\0' + "short") +
                 bof(0x0010) + labelsst(0, 0, 0) + labelsst(0, 1, 1) + eof()));
    ASSERT_TRUE(partial.ok());
    EXPECT_EQ(*partial, "Sheet1\nok");
}

TEST(Xls, NothingFound) {
    // Globals alone, with no sheet, count as no text rather than as an empty result.
    auto text = xls_workbook_text(bytes_of(bof(0x0005) + eof()));
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "xls extraction produced no text");
}

// ------------------------------------------------------------ PowerPoint

std::string prec(unsigned vi, unsigned type, const std::string& body) {
    // A presentation record: the 2-byte vi field, a 2-byte type, a 4-byte body length, then the
    // body.
    return le16(vi) + le16(type) + le32(static_cast<std::uint32_t>(body.size())) + body;
}
std::string chars_atom(std::u16string_view s) { return prec(0, 4000, utf16(s)); }
std::string bytes_atom(const std::string& s) { return prec(0, 4008, s); }
// Records built here carry 0x000F in the vi field; the tests expect the reader to descend into
// them.
std::string container(unsigned type, const std::string& body) { return prec(0x000F, type, body); }

TEST(Ppt, AtomsInStreamOrder) {
    // Atoms are joined by newlines, and an empty atom adds nothing.
    auto text = ppt_document_text(
        bytes_of(chars_atom(u"Title") + chars_atom(u"Point one") + chars_atom(u"")));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "Title\nPoint one");

    // Type 4008 bytes decode like the 8-bit helper, 0x80 to the euro sign, and the UTF-16 text of
    // type 4026 is read as well.
    text = ppt_document_text(bytes_of(bytes_atom("\x80 sign") + prec(0, 4026, utf16(u"Link"))));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "\u20ac sign\nLink");
}

TEST(Ppt, DescendsIntoContainersAndSkipsMastersAndTags) {
    // The two notes atoms differ only in their first 32-bit value: the one with the high bit set
    // belongs to the master and is skipped, the one with 0x100 to a slide and is kept.
    const std::string notes_atom_master = prec(1, 1009, le32(0x80000000) + le32(0));
    const std::string notes_atom_slide = prec(1, 1009, le32(0x100) + le32(0));
    const std::string drawing = container(
        1036, container(0xF002, container(0xF004, container(0xF00D, chars_atom(u"Box text")))));
    // Per the expectation, text inside 4080 is read with its CR turned into a newline, the tag
    // text under 5000 is dropped, the 1016 and 4041 containers and the master's notes yield
    // nothing, and the slide text four containers deep is read.
    const std::string stream =
        container(1000, container(4080, prec(0, 1011, std::string(20, '\0')) +
                                            bytes_atom("Slide title\rSecond line")) +
                            container(5000, container(5002, prec(0, 4026, utf16(u"___PPT10"))))) +
        container(1016, container(1036, bytes_atom("Click to edit Master title style"))) +
        container(1008, notes_atom_master + container(1036, bytes_atom("Master notes"))) +
        container(1006, prec(2, 1007, std::string(24, '\0')) + drawing) +
        container(1008, notes_atom_slide + container(1036, bytes_atom("Speaker notes"))) +
        container(4041, bytes_atom("Handout master"));
    auto text = ppt_document_text(bytes_of(stream));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "Slide title\nSecond line\nBox text\nSpeaker notes");
}

TEST(Ppt, TruncationAndDamage) {
    const std::string good = chars_atom(u"Kept text");
    // A stream that ends inside a record header.
    auto text = ppt_document_text(bytes_of(good + chars_atom(u"Lost").substr(0, 5)));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "Kept text");
    // A record whose body runs past the end of the stream ends the walk.
    text = ppt_document_text(bytes_of(good + le16(0) + le16(4000) + le32(1000) + "abc"));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "Kept text");
    // A child overflowing its container: the walk resumes after the container.
    const std::string bad_child = le16(0) + le16(4000) + le32(20) + utf16(u"xx");
    text = ppt_document_text(bytes_of(container(1000, bad_child) + chars_atom(u"After")));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "After");
}

TEST(Ppt, NothingFound) {
    for (const std::string& stream :
         {std::string(), container(1000, prec(0, 1011, "abc")), chars_atom(u"   ")}) {
        auto text = ppt_document_text(bytes_of(stream));
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error(), "ppt extraction produced no text");
    }
}

TEST(Ppt, EncryptedPresentationIsReported) {
    // The CryptSession10Container stands beside the (enciphered) document.
    const std::string stream = container(1000, chars_atom(u"Looks like text")) +
                               container(0x2F14, prec(0, 0x2F15, std::string(32, '\x11')));
    auto text = ppt_document_text(bytes_of(stream));
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "ppt encrypted: password required");
}

// ------------------------------------------------------------ entry and Word

TEST(LegacyEntry, ChoosesReaderByStreams) {
    auto dir = scratch_dir("legacy_entry");
    // Two bytes, a UTF-16 sentence ending in CR, then four NULs; the table stream repeats the
    // sentence and adds an 8-bit run, and per the expectation the sentence appears once, followed
    // by that run.
    const std::string word =
        std::string("\x01\x00", 2) + utf16(u"Body sentence here\r") + std::string(4, '\0');
    const std::string table =
        utf16(u"Body sentence here") + std::string(2, '\0') + "\x05Style name list\x06";
    const std::string workbook = bof(0x0010) + number(0, 0, 5) + eof();
    const std::string ppt = chars_atom(u"Slide words");
    write_cfb(dir / "word.doc", {{"WordDocument", word}, {"1Table", table}});
    // A file holding both a Workbook and a WordDocument stream is read as Word.
    write_cfb(dir / "both.doc", {{"Workbook", workbook}, {"WordDocument", word}});
    write_cfb(dir / "really_ppt.doc", {{"PowerPoint Document", ppt}});
    write_cfb(dir / "book.xls", {{"Book", workbook}});
    // A WordDocument stream inside a storage does not count as the document.
    write_cfb(dir / "embedded.doc", {{"ObjectPool/_1/WordDocument", word}, {"Other", "x"}});
    write_cfb(dir / "nothing.doc", {{"Contents", "hello there"}});
    // 64 NULs hold no text, so this gives the Word error rather than a layout error.
    write_cfb(dir / "wordempty.doc", {{"WordDocument", std::string(64, '\0')}});
    testing::write_file(dir / "plain.doc", "just some text, not a compound file");

    struct Case {
        const char* file;
        bool ok;
        std::string expected;  // text, or error prefix
    } cases[] = {
        {"word.doc", true, "Body sentence here\nStyle name list"},
        {"both.doc", true, "Body sentence here"},
        {"really_ppt.doc", true, "Slide words"},
        {"book.xls", true, "Sheet1\n5"},
        {"embedded.doc", false, "legacy office unsupported compound document layout"},
        {"nothing.doc", false, "legacy office unsupported compound document layout"},
        {"wordempty.doc", false, "doc extraction produced no text"},
        {"plain.doc", false, "legacy office cfb error: "},
        {"missing.doc", false, "legacy office open error: "},
    };
    for (const auto& c : cases) {
        auto result = extract_legacy_office_text(dir / c.file);
        ASSERT_EQ(result.ok(), c.ok) << c.file << (result.ok() ? "" : ": " + result.error());
        if (c.ok) {
            EXPECT_EQ(*result, c.expected) << c.file;
        } else {
            EXPECT_TRUE(result.error().starts_with(c.expected)) << c.file << ": " << result.error();
        }
    }
}

// A presentation saved twice: the second save appended a new copy of the
// slide and a second edit whose persist directory points at it. Only the
// live copy is read, and the field placeholder '*' of a slide number is
// left out.
TEST(Ppt, FollowsTheCurrentEditAndDropsFieldPlaceholders) {
    // The slide list holds one atom whose first 32-bit value is 2, the persist id that both
    // directories map for the slide.
    const std::string slide_list =
        container(0x0FF0, prec(0, 0x03F3, le32(2) + std::string(16, '\0')));
    const std::string document = container(1000, slide_list);
    const std::string old_slide = container(1006, chars_atom(u"Draft wording"));
    // Position 6 of "Slide *" is the '*', which is dropped, leaving Slide once trailing white
    // space is trimmed.
    const std::string field = prec(0, 0x0FF8, le32(6));  // slide number at position 6
    const std::string new_slide =
        container(1006, chars_atom(u"Final wording") + chars_atom(u"Slide *") + field);
    auto edit = [](std::uint32_t last, std::uint32_t directory) {
        // Body bytes 8 to 11 hold last, the previous edit's offset, and bytes 12 to 15 hold
        // directory; the other fields are fixed.
        return prec(0, 0x0FF5,
                    le32(0) + le16(0) + std::string("\x00\x03", 2) + le32(last) + le32(directory) +
                        le32(1) + le32(3) + le16(1) + le16(0));
    };
    auto persist = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> entries) {
        std::string body;
        // Each entry is the id with bit 20 set, then the offset that id maps to.
        for (const auto& [id, offset] : entries) body += le32(id | (1u << 20)) + le32(offset);
        return prec(0, 0x1772, body);
    };
    // Layout: document, old slide, directory 1, edit 1, new slide, directory 2, edit 2.
    std::string stream = document;
    const auto old_at = static_cast<std::uint32_t>(stream.size());
    stream += old_slide;
    const auto dir1 = static_cast<std::uint32_t>(stream.size());
    // Directory 1 maps id 1 to the document at offset 0 and id 2 to the old slide; directory 2
    // remaps only id 2, to the new slide.
    stream += persist({{1, 0}, {2, old_at}});
    const auto edit1 = static_cast<std::uint32_t>(stream.size());
    stream += edit(0, dir1);
    const auto new_at = static_cast<std::uint32_t>(stream.size());
    stream += new_slide;
    const auto dir2 = static_cast<std::uint32_t>(stream.size());
    stream += persist({{2, new_at}});
    const auto edit2 = static_cast<std::uint32_t>(stream.size());
    // Edit 2 links back to edit 1, so following the chain from edit 2 gives id 2 the new slide and
    // keeps id 1 from directory 1.
    stream += edit(edit1, dir2);

    struct Case {
        const char* name;
        // The offset of the edit to start from; nullopt is the case named for a file without a
        // Current User stream.
        std::optional<std::uint32_t> current_edit;
        const char* text;
        bool noted;
    } cases[] = {
        {"current edit", edit2, "Final wording\nSlide", false},
        {"first edit only", edit1, "Draft wording", false},
        // A damaged chain: every record in stream order, with a note.
        {"edit offset outside the stream", 1u << 30, "Draft wording\nFinal wording\nSlide", true},
        {"edit pointing at a slide", old_at, "Draft wording\nFinal wording\nSlide", true},
        {"no Current User stream", std::nullopt, "Draft wording\nFinal wording\nSlide", false},
    };
    for (const Case& c : cases) {
        std::vector<Note> notes;
        auto text = ppt_document_text(bytes_of(stream), c.current_edit, &notes);
        ASSERT_TRUE(text.ok()) << c.name << ": " << text.error();
        EXPECT_EQ(*text, c.text) << c.name;
        EXPECT_EQ(!notes.empty(), c.noted) << c.name;
    }
    // An edit chain that loops back on itself ends; it does not hang.
    std::string looped = stream;
    // Edit 1's link sits 8 bytes into its body, after the 8-byte header; pointing it at edit 2
    // makes edit 2 and edit 1 refer to each other.
    looped.replace(edit1 + 8 + 8, 4, le32(edit2));
    std::vector<Note> notes;
    EXPECT_TRUE(ppt_document_text(bytes_of(looped), edit2, &notes).ok());
    EXPECT_EQ(notes.size(), 1u);
}

}  // namespace
}  // namespace corvel::office
