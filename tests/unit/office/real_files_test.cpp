// The readers over real files: documents converted by LibreOffice (made by
// tests/fixtures/make_office_fixtures.py and committed), the shared corpus,
// and damaged or mislabelled copies of both.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cfb_support.h"
#include "office/legacy_office.h"
#include "office/ooxml.h"
#include "test_support.h"

namespace corvel::office {
namespace {

namespace fs = std::filesystem;
using testing::fixture;
using testing::read_file;
using testing::scratch_dir;
using testing::shared_corpus;
using testing::write_file;

using Reader = Result<std::string> (*)(const fs::path&);

// Picks a reader from the extension alone. The three OOXML extensions each have their own reader.
// Every other extension, including .doc, .xls, .ppt and .rtf, goes to the legacy compound-file
// reader. The damaged-input test relies on this to feed one format's bytes to another format's
// reader.
Reader reader_for(const fs::path& path) {
    const std::string ext = path.extension().string();
    if (ext == ".docx") return extract_docx_text;
    if (ext == ".xlsx") return extract_xlsx_text;
    if (ext == ".pptx") return extract_pptx_text;
    return extract_legacy_office_text;
}

// Dispatch goes by name, not content, so a renamed file is deliberately read with the wrong
// reader.
Result<std::string> read_any(const fs::path& path) { return reader_for(path)(path); }

// Each word is searched from just past the end of the previous match, so words must appear in
// order and must not overlap. A failed ASSERT here ends only this helper; the caller's loop goes
// on to the next case.
void expect_contains_in_order(const std::string& text, const std::vector<std::string>& words,
                              const std::string& what) {
    std::size_t pos = 0;
    for (const auto& w : words) {
        const std::size_t found = text.find(w, pos);
        ASSERT_NE(found, std::string::npos)
            << what << ": missing or out of order: " << w << "\n--- text ---\n"
            << text;
        pos = found + w.size();
    }
}

// The OOXML and legacy conversion of each document share one word list, so both readers must yield
// the same text for it. Each slide entry is a title line and a body line joined by a newline.
// Eleven slides make the order run into two-digit slide numbers.
TEST(RealFiles, LibreOfficeConversions) {
    const std::vector<std::string> text_words = {
        "Quarterly harbour report",
        "Revenue grew in the northern region.",
        "Accents: caf\u00e9 na\u00efve \u00c5ngstr\u00f6m \u00fcber stra\u00dfe",
        "Cyrillic line: \u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440",
        "Symbols & marks <kept> 42 percent",
        "Closing paragraph with the word zeppelin."};
    std::vector<std::string> slide_words;
    for (const char* w : {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
                          "ten", "eleven"}) {
        slide_words.push_back(std::string("Marker ") + w + "\nBody of slide " + w);
    }
    struct Case {
        const char* file;
        std::vector<std::string> words;
    } cases[] = {
        {"office_text.docx", text_words},
        {"office_text.doc", text_words},
        {"office_sheets.xlsx",
         {"Item\tCount\tPrice\nWidget\t12\t2.5\nGadget\t7\t10.25\nCaf\u00e9 cr\u00e8me\t3\t1234.5\n"
          "Name\tCity\nAda Lovelace\tLondon\nAlan Turing\tWilmslow"}},
        {"office_sheets.xls",
         {"Inventory\nItem\tCount\tPrice\nWidget\t12\t2.5\nGadget\t7\t10.25\n"
          "Caf\u00e9 cr\u00e8me\t3\t1234.5\nContacts\nName\tCity\nAda Lovelace\tLondon\n"
          "Alan Turing\tWilmslow"}},
        {"office_slides.pptx", slide_words},
        {"office_slides.ppt", slide_words},
        {"bzip2_entries.docx", {"Compressed with bzip2 entries"}},
        {"zstd_entries.docx", {"Compressed with zstd entries"}},
    };
    // In the spreadsheets, cells are joined by tabs and rows by newlines. The .xls text also names
    // each sheet, Inventory and Contacts, on its own line before its rows, which the .xlsx text
    // does not. cases[2], the .xlsx sheet, is later compared whole. The last two fixtures must
    // read although their ZIP entries use bzip2 and zstd compression.
    for (const auto& c : cases) {
        auto text = read_any(fixture(c.file));
        ASSERT_TRUE(text.ok()) << c.file << ": " << text.error();
        expect_contains_in_order(*text, c.words, c.file);
    }
    // The OOXML spreadsheet output is exactly the cells, nothing else.
    EXPECT_EQ(*extract_xlsx_text(fixture("office_sheets.xlsx")), cases[2].words[0]);
}

// The test skips when the shared corpus directory is absent. Otherwise it unpacks the corpus
// archive into a scratch directory with the shell's unzip, quiet and overwriting, with both paths
// in single quotes. It fails if unzip returns nonzero, so unzip must be on the PATH.
TEST(RealFiles, SharedCorpus) {
    const fs::path corpus = shared_corpus();
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no shared corpus at " << corpus;
    const fs::path docs = scratch_dir("corpus_documents");
    const std::string unzip = "unzip -qo '" + (corpus / "archives/test-documents.zip").string() +
                              "' -d '" + docs.string() + "'";
    ASSERT_EQ(std::system(unzip.c_str()), 0);

    struct Case {
        fs::path path;
        std::vector<std::string> words;
    } cases[] = {
        {corpus / "office/doc.doc",
         {"Sample Word Document Title", "This is a sample Microsoft Word Document.",
          "This document includes text that is BOLD and ITALIC.", "Nested table",
          "This is the footer for our document"}},
        {corpus / "office/file.xlsx",
         {"Name\tTimestamp\tPrice", "Mihai Viteazul", "Vlad \u021aepe\u0219"}},
        {corpus / "office/staff_list.xlsx",
         {"first_name\tlast_name\tcompany", "Karina\tShedrofsky\tOCCRP"}},
        // The shared-string table of this workbook splits a string across a
        // CONTINUE record; the strings after it must still line up.
        {corpus / "office/rom.xls",
         {"\u041b\u0438\u0441\u04421", "Tip procedur\u0103", "Suma contractului MDL (cu TVA)",
          "Academia Militar\u0103 Alexandru cel Bun\tKanzler", "\u041b\u0438\u0441\u04423"}},
        {corpus / "office/slides.ppt", {"Now"}},
        {docs / "testEXCEL.xls",
         {"Feuil1", "Sample Excel Worksheet - Numbers and their Squares", "Number\tSquare",
          "15\t225", "Feuil3"}},
        {docs / "testPPT.ppt",
         {"Sample Powerpoint Slide", "Created with Microsoft", "Powerpoint X for Mac"}},
        {docs / "testWORD.doc",
         {"Sample Word Document", "This is a sample Microsoft Word Document."}},
    };
    // Corpus words must come in the listed order; for doc.doc, the footer text must come after the
    // body and the nested table.
    for (const auto& c : cases) {
        auto text = read_any(c.path);
        ASSERT_TRUE(text.ok()) << c.path << ": " << text.error();
        expect_contains_in_order(*text, c.words, c.path.string());
    }
    // slides.ppt must also leave out master-slide prompt text and any "___PPT" text. The
    // dereference relies on the loop above having asserted that this file reads.
    auto slides = extract_legacy_office_text(corpus / "office/slides.ppt");
    EXPECT_EQ(slides->find("Click to edit Master"), std::string::npos) << *slides;
    EXPECT_EQ(slides->find("___PPT"), std::string::npos) << *slides;
    // The non-office members of the archive are not compound files.
    auto rtf = extract_legacy_office_text(docs / "testRTF.rtf");
    ASSERT_FALSE(rtf.ok());
    // The error names the compound-file stage, one of the prefixes known_error also accepts.
    EXPECT_TRUE(rtf.error().starts_with("legacy office cfb error: ")) << rtf.error();
}

// Accepts an error only if it starts with a prefix the readers are expected to give. For .docx,
// .xlsx and .pptx, that prefix is the extension, a space and one of the OOXML step names, as in
// "xlsx zip error: ". For any other extension, one of the legacy prefixes must start the message.
bool known_error(const fs::path& path, const std::string& error) {
    static const std::vector<std::string> ooxml_steps = {
        "open error: ",           "zip error: ",
        "missing document.xml: ", "read xml error: ",
        "xml parse error: ",      "slide list error: ",
        "slide open error: ",     "slide read error: ",
        "slide parse error: ",    "worksheet list error: ",
        "worksheet open error: ", "worksheet read error: ",
        "worksheet parse error: "};
    static const std::vector<std::string> legacy = {
        "legacy office open error: ",
        "legacy office cfb error: ",
        "legacy office unsupported compound document layout",
        "open stream ",
        "read stream ",
        "doc extraction produced no text",
        "xls extraction produced no text",
        "ppt extraction produced no text",
        "doc encrypted: password required",
        "xls encrypted: password required",
        "ppt encrypted: password required"};
    // substr(1) drops the leading dot, so every path given here must have an extension; an empty
    // one would make substr throw std::out_of_range.
    const std::string ext = path.extension().string().substr(1);
    if (ext == "docx" || ext == "xlsx" || ext == "pptx") {
        for (const auto& step : ooxml_steps) {
            if (error.starts_with(ext + " " + step)) return true;
        }
        return false;
    }
    for (const auto& prefix : legacy) {
        if (error.starts_with(prefix)) return true;
    }
    return false;
}

// A case with an expected prefix must fail with exactly that prefix. A case with an empty one may
// succeed with any text or fail with an error known_error accepts. The cut and flipped copies
// therefore only have to end in some result. An .xls renamed .xlsx must fail at the ZIP stage. A
// .pptx renamed .docx must fail for lacking document.xml.
TEST(RealFiles, DamagedAndMislabelledInput) {
    const fs::path dir = scratch_dir("damaged");
    struct Case {
        std::string name;
        std::string bytes;
        std::string expected;  // error prefix, or empty for any known error or any text
    };
    std::vector<Case> cases = {
        {"sheets_really_xls.xlsx", read_file(fixture("office_sheets.xls")), "xlsx zip error: "},
        {"slides_really_pptx.docx", read_file(fixture("office_slides.pptx")),
         "docx missing document.xml: "},
        {"encrypted_entry.docx", read_file(fixture("encrypted_entry.docx")),
         "docx encrypted: password required"},
        {"text_really_docx.doc", read_file(fixture("office_text.docx")),
         "legacy office cfb error: "},
        {"empty.ppt", "", "legacy office cfb error: "},
        {"empty.pptx", "", "pptx zip error: "},
    };
    // Every fixture cut short at several points and with a damaged middle.
    for (const char* name : {"office_text.docx", "office_sheets.xlsx", "office_slides.pptx",
                             "office_text.doc", "office_sheets.xls", "office_slides.ppt"}) {
        const std::string good = read_file(fixture(name));
        const fs::path p(name);
        const std::string stem = p.stem().string();
        const std::string ext = p.extension().string();
        // Five cut lengths per fixture: 10 and 600 bytes, a third, a half, and all but the last
        // 100 bytes.
        for (std::size_t cut : {std::size_t{10}, std::size_t{600}, good.size() / 3, good.size() / 2,
                                good.size() - 100}) {
            cases.push_back({stem + "_cut" + std::to_string(cut) + ext, good.substr(0, cut), ""});
        }
        std::string flipped = good;
        // XORs every 97th byte of the middle half with 0x5A, leaving the first and last quarters
        // unchanged.
        for (std::size_t i = good.size() / 4; i < good.size() * 3 / 4; i += 97) flipped[i] ^= 0x5A;
        cases.push_back({stem + "_flipped" + ext, flipped, ""});
    }
    // A password-protected OOXML file is a compound file holding the
    // encrypted package, not a ZIP; it is reported as encrypted.
    testing::write_cfb(dir / "protected.cfb", {{"EncryptionInfo", std::string(64, '\x04')},
                                               {"EncryptedPackage", std::string(4096, '\x7f')}});
    // One compound file serves four cases. Each OOXML reader must spot the EncryptionInfo and
    // EncryptedPackage streams and report encryption. The legacy reader, given the same bytes as
    // .doc, must report an unsupported layout instead.
    const std::string protected_bytes = read_file(dir / "protected.cfb");
    cases.push_back({"protected.xlsx", protected_bytes, "xlsx encrypted: password required"});
    cases.push_back({"protected.docx", protected_bytes, "docx encrypted: password required"});
    cases.push_back({"protected.pptx", protected_bytes, "pptx encrypted: password required"});
    cases.push_back(
        {"protected.doc", protected_bytes, "legacy office unsupported compound document layout"});
    // Each case is written under its own name, so the extension, not the bytes, picks the reader
    // in read_any.
    for (const auto& c : cases) {
        const fs::path path = dir / c.name;
        write_file(path, c.bytes);
        auto result = read_any(path);
        if (!c.expected.empty()) {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_TRUE(result.error().starts_with(c.expected)) << c.name << ": " << result.error();
        } else if (!result.ok()) {
            EXPECT_TRUE(known_error(path, result.error())) << c.name << ": " << result.error();
        }
    }
}

}  // namespace
}  // namespace corvel::office
