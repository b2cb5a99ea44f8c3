// Text-like files: encoding guess, the four converters behind one reader,
// and the size limit that cuts instead of loading a whole file.
#include "parser/text_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "note_texts.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;

// Copies the bytes of the string into a byte vector, keeping any NULs inside it, because the
// decoder takes raw bytes rather than text.
std::vector<std::uint8_t> raw(std::string_view s) { return {s.begin(), s.end()}; }

// Gives each test its own directory under CORVEL_TEST_TMP, named after the running test;
// remove_all first drops files left by an earlier run, so a read never sees stale content.
fs::path scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::path(CORVEL_TEST_TMP) / "text_file" / info->name();
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Writes in binary mode so no newline translation alters the bytes; the temporary ofstream is
// closed at the end of its statement, so the file is complete before the path is handed to a
// reader.
fs::path put(const fs::path& dir, const std::string& name, std::string_view bytes) {
    std::ofstream(dir / name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return dir / name;
}

// Each case feeds raw bytes to the decoder and compares the result with the expected UTF-8; the
// cases cover a byte order mark, valid UTF-8, text without a mark, and legacy code pages.
TEST(DecodeDocumentBytes, BomThenUtf8ThenLegacy) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Inputs holding NUL bytes are built with the (pointer, length) constructor, since a plain
    // literal would end the string at its first NUL, e.g. the 6-byte UTF-16 cases.
    const std::vector<Case> cases = {
        {"utf-8 bom dropped",
         "\xEF\xBB\xBF"
         "caf\xC3\xA9",
         "caf\xC3\xA9"},
        {"utf-16le bom",
         std::string("\xFF\xFE"
                     "h\0i\0",
                     6),
         "hi"},
        {"utf-16be bom", std::string("\xFE\xFF\0h\0i", 6), "hi"},
        {"plain utf-8 unchanged", "na\xC3\xAFve \xE2\x82\xAC", "na\xC3\xAFve \xE2\x82\xAC"},
        // A cut through the last character drops the incomplete sequence
        // instead of turning the whole file into a legacy code page.
        {"utf-8 cut mid-character", "caf\xC3\xA9 \xE2\x82", "caf\xC3\xA9 "},
        {"windows-1252 text",
         "d\xE9j\xE0 vu, cr\xE8me br\xFBl\xE9"
         "e et caf\xE9 cr\xE8me",
         "d\xC3\xA9j\xC3\xA0 vu, cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
         "e et caf\xC3\xA9 cr\xC3\xA8me"},
        {"empty", "", ""},
        // Without a mark, UTF-16 and UTF-32 show by where their NULs fall.
        {"utf-16le without bom", std::string("h\0i\0 \0\xE9\0", 8), "hi \xC3\xA9"},
        {"utf-16be without bom", std::string("\0h\0i\0 \0\xE9", 8), "hi \xC3\xA9"},
        {"utf-32le without bom", std::string("h\0\0\0i\0\0\0", 8), "hi"},
        {"iso-2022-jp", "\x1B$B2q5D\x1B(B!", "\xE4\xBC\x9A\xE8\xAD\xB0!"},
        // Short legacy texts: the detector's answer, checked by its words.
        {"short windows-1251",
         "\xD1\xEA\xEB\xE0\xE4 \xE2 \xCC\xEE\xF1\xEA\xE2\xE5 \xE7\xE0\xEA\xF0\xFB\xF2 \xE4\xEE "
         "\xEF\xEE\xED\xE5\xE4\xE5\xEB\xFC\xED\xE8\xEA\xE0.",
         "\xD0\xA1\xD0\xBA\xD0\xBB\xD0\xB0\xD0\xB4 \xD0\xB2 "
         "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB5 "
         "\xD0\xB7\xD0\xB0\xD0\xBA\xD1\x80\xD1\x8B\xD1\x82 \xD0\xB4\xD0\xBE "
         "\xD0\xBF\xD0\xBE\xD0\xBD\xD0\xB5\xD0\xB4\xD0\xB5\xD0\xBB\xD1\x8C\xD0\xBD\xD0\xB8\xD0\xBA"
         "\xD0\xB0."},
        {"short windows-1250",
         "P\xF8\xEDli\x9A \x9Elu\x9Dou\xE8k\xFD k\xF9\xF2 \xFAp\xECl \xEF\xE1"
         "belsk\xE9 \xF3"
         "dy.",
         "P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88 "
         "\xC3\xBAp\xC4\x9Bl \xC4\x8F\xC3\xA1"
         "belsk\xC3\xA9 \xC3\xB3"
         "dy."},
        {"short iso-8859-2", "Za\xBF\xF3\xB3\xE6 g\xEA\xB6l\xB1 ja\xBC\xF1, prosz\xEA.",
         "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85 ja\xC5\xBA\xC5\x84, "
         "prosz\xC4\x99."},
        {"short windows-1254",
         "\xC7"
         "al\xFD\xFEma toplant\xFDs\xFD per\xFE"
         "embe g\xFCn\xFC.",
         "\xC3\x87"
         "al\xC4\xB1\xC5\x9Fma toplant\xC4\xB1s\xC4\xB1 per\xC5\x9F"
         "embe g\xC3\xBCn\xC3\xBC."},
        {"short windows-1256",
         "\xC7\xE1\xC7\xCC\xCA\xE3\xC7\xDA \xED\xE6\xE3 \xC7\xE1\xCE\xE3\xED\xD3 \xDD\xED "
         "\xC7\xE1\xE3\xDF\xCA\xC8.",
         "\xD8\xA7\xD9\x84\xD8\xA7\xD8\xAC\xD8\xAA\xD9\x85\xD8\xA7\xD8\xB9 "
         "\xD9\x8A\xD9\x88\xD9\x85 \xD8\xA7\xD9\x84\xD8\xAE\xD9\x85\xD9\x8A\xD8\xB3 "
         "\xD9\x81\xD9\x8A \xD8\xA7\xD9\x84\xD9\x85\xD9\x83\xD8\xAA\xD8\xA8."},
        {"short shift_jis",
         "\x89\xEF\x8B"
         "c\x82\xCD\x96\xD8\x97j\x93\xFA\x82\xC9\x8Ds\x82\xA2\x82\xDC\x82\xB7\x81"
         "B",
         "\xE4\xBC\x9A\xE8\xAD\xB0\xE3\x81\xAF\xE6\x9C\xA8\xE6\x9B\x9C\xE6\x97\xA5\xE3\x81\xAB\xE8"
         "\xA1\x8C\xE3\x81\x84\xE3\x81\xBE\xE3\x81\x99\xE3\x80\x82"},
        {"short cp1252",
         "El ni\xF1o comi\xF3 en el campa\xF1"
         "a.",
         "El ni\xC3\xB1o comi\xC3\xB3 en el campa\xC3\xB1"
         "a."},
        {"short cp1252", "Caf\xE9 cr\xE8me, d\xE9j\xE0 pay\xE9.",
         "Caf\xC3\xA9 cr\xC3\xA8me, d\xC3\xA9j\xC3\xA0 pay\xC3\xA9."},
    };
    // No notes vector is passed here, so only the decoded text is checked.
    for (const auto& c : cases) {
        EXPECT_EQ(decode_document_bytes(raw(c.input)), c.expected) << c.name;
    }
    // How the text was read is noted when it was a guess, not otherwise.
    std::vector<Note> notes;
    // The decoded text is discarded; the call is made for its note, which must be the only one,
    // with exactly this wording.
    decode_document_bytes(raw("\xD1\xEA\xEB\xE0\xE4 \xE2 \xCC\xEE\xF1\xEA\xE2\xE5"), &notes);
    EXPECT_EQ(note_texts(notes), std::vector<std::string>{"encoding guessed: windows-1251"});
    // The note's kind is checked apart from its text, so both the category and the wording are
    // pinned.
    EXPECT_EQ(notes[0].kind, NoteKind::encoding_guessed);
    notes.clear();
    // ASCII is valid UTF-8, so nothing is guessed and no note is added.
    decode_document_bytes(raw("plain words"), &notes);
    EXPECT_TRUE(notes.empty());
}

// Each case names its TextKind explicitly and gets the default size limit, so these small files
// are never cut and any note comes from the converter itself.
TEST(ReadTextDocument, EachKindThroughItsConverter) {
    const fs::path dir = scratch();
    struct Case {
        const char* file;
        std::string content;
        TextKind kind;
        std::string text;
        std::vector<std::string> notes;
    };
    const std::vector<Case> cases = {
        {"a.csv", "name,age\nAnn,4\n", TextKind::plain, "name,age\nAnn,4\n", {}},
        {"a.html",
         "<html><style>p{}</style><script>x()</script><p>Fish &amp; chips</p></html>",
         TextKind::html,
         "Fish & chips",
         {}},
        {"a.xml",
         "<?xml version=\"1.0\"?><r><a>one</a><b x=\"1\">two &lt;3&gt;</b></r>",
         TextKind::xml,
         "one\ntwo <3>",
         {}},
        {"bad.xml", "<r><a>one</a></b>", TextKind::xml, "one", {"xml parse error: "}},
        // CDATA is text as written, markup characters and all.
        {"cdata.xml",
         "<r><a><![CDATA[if a < b && c]]></a><b>next</b></r>",
         TextKind::xml,
         "if a < b && c\nnext",
         {}},
        // Undeclared entities and a bare '&' are read as a browser reads
        // them, and the file is noted as not well-formed.
        {"entities.xml",
         "<r><a>Caf&eacute; &euro;5</a><b>AT&T &amp; co</b><c>line one &nbsp;\nline two</c></r>",
         TextKind::xml,
         "Caf\u00e9 \u20ac5\nAT&T & co\nline one\nline two",
         {"xml not well-formed: 3 text nodes with an undeclared entity or a bare '&' read as "
          "HTML"}},
        {"a.rtf",
         "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Hello\\par world}",
         TextKind::rtf,
         "Hello\nworld",
         {}},
    };
    for (const auto& c : cases) {
        auto doc = read_text_document(put(dir, c.file, c.content), c.kind, kDefaultMaxTextBytes);
        ASSERT_TRUE(doc) << c.file;
        EXPECT_EQ(doc->text, c.text) << c.file;
        // The count is asserted first so the indexing in the loop below stays in range.
        ASSERT_EQ(doc->notes.size(), c.notes.size()) << c.file;
        for (std::size_t i = 0; i < c.notes.size(); ++i) {
            // rfind(prefix, 0) == 0 is a prefix test: only the start of each note is fixed,
            // leaving the detail after e.g. "xml parse error: " free.
            EXPECT_EQ(doc->notes[i].text.rfind(c.notes[i], 0), 0u)
                << c.file << ": " << doc->notes[i].text;
        }
    }
}

// A 16-byte file under a 10-byte limit keeps its first 10 bytes, and the note gives both sizes.
TEST(ReadTextDocument, LargerThanLimitIsCutWithANote) {
    const fs::path dir = scratch();
    auto doc = read_text_document(put(dir, "big.log", "0123456789abcdef"), TextKind::plain, 10);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->text, "0123456789");
    EXPECT_EQ(note_texts(doc->notes), std::vector<std::string>{"text cut at 10 of 16 bytes"});

    // A cut XML document is unfinished by nature: only the cut is noted.
    auto xml =
        read_text_document(put(dir, "big.xml", "<r><a>kept</a><b>lost</b></r>"), TextKind::xml, 16);
    ASSERT_TRUE(xml);
    EXPECT_EQ(xml->text, "kept");
    EXPECT_EQ(note_texts(xml->notes), std::vector<std::string>{"xml cut at 16 of 29 bytes"});
}

TEST(ReadTextDocument, MissingFileIsAnError) {
    // The scratch directory was just emptied, so absent.txt cannot exist; the result is an error
    // rather than an empty document, and only its prefix is checked.
    auto doc = read_text_document(scratch() / "absent.txt", TextKind::plain, kDefaultMaxTextBytes);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().rfind("text read error: ", 0), 0u) << doc.error();
}

}  // namespace
}  // namespace corvel
