// Text-like files: encoding guess, the four converters behind one reader,
// and the size limit that cuts instead of loading a whole file.
#include "parser/text_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvel {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> raw(std::string_view s) { return {s.begin(), s.end()}; }

fs::path scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::path(CORVEL_TEST_TMP) / "text_file" / info->name();
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

fs::path put(const fs::path& dir, const std::string& name, std::string_view bytes) {
    std::ofstream(dir / name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return dir / name;
}

TEST(DecodeDocumentBytes, BomThenUtf8ThenLegacy) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_document_bytes(raw(c.input)), c.expected) << c.name;
    }
}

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
        ASSERT_EQ(doc->notes.size(), c.notes.size()) << c.file;
        for (std::size_t i = 0; i < c.notes.size(); ++i) {
            EXPECT_EQ(doc->notes[i].rfind(c.notes[i], 0), 0u) << c.file << ": " << doc->notes[i];
        }
    }
}

TEST(ReadTextDocument, LargerThanLimitIsCutWithANote) {
    const fs::path dir = scratch();
    auto doc = read_text_document(put(dir, "big.log", "0123456789abcdef"), TextKind::plain, 10);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->text, "0123456789");
    EXPECT_EQ(doc->notes, std::vector<std::string>{"text cut at 10 of 16 bytes"});

    // A cut XML document is unfinished by nature: only the cut is noted.
    auto xml =
        read_text_document(put(dir, "big.xml", "<r><a>kept</a><b>lost</b></r>"), TextKind::xml, 16);
    ASSERT_TRUE(xml);
    EXPECT_EQ(xml->text, "kept");
    EXPECT_EQ(xml->notes, std::vector<std::string>{"xml cut at 16 of 29 bytes"});
}

TEST(ReadTextDocument, MissingFileIsAnError) {
    auto doc = read_text_document(scratch() / "absent.txt", TextKind::plain, kDefaultMaxTextBytes);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().rfind("text read error: ", 0), 0u) << doc.error();
}

}  // namespace
}  // namespace corvel
