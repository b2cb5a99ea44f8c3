// Word text through the piece table, on streams built here piece by piece.
#include "office/doc_pieces.h"

#include <gtest/gtest.h>

#include "cfb_support.h"
#include "note_texts.h"
#include "office/legacy_office.h"
#include "test_support.h"

namespace corvel::office {
namespace {

using testing::le16;
using testing::le32;
using testing::utf16;
void put32(std::string& s, std::size_t at, std::uint32_t v) { s.replace(at, 4, le32(v)); }

struct PieceSpec {
    std::uint32_t cp_begin;
    std::uint32_t fc;  // byte offset in WordDocument
    bool compressed;
};

// A WordDocument stream with a Word 97 FIB and the text bytes at offset
// 0x400, and the table stream holding a property modifier and the piece
// table for `pieces` (the last CP is `cp_end`).
struct DocStreams {
    std::string word;
    std::string table;
};
DocStreams doc_streams(const std::string& text_bytes, const std::vector<PieceSpec>& pieces,
                       std::uint32_t cp_end, std::uint32_t ccp_text, std::uint32_t ccp_ftn,
                       unsigned n_fib = 0xC1, unsigned flags = 0x0200) {
    DocStreams s;
    s.word.assign(0x400, '\0');
    s.word.replace(0, 2, le16(0xA5EC));
    s.word.replace(2, 2, le16(n_fib));
    s.word.replace(0x0A, 2, le16(flags));
    put32(s.word, 0x4C, ccp_text);
    put32(s.word, 0x50, ccp_ftn);
    s.word += text_bytes;

    std::string plc;
    for (const auto& p : pieces) plc += le32(p.cp_begin);
    plc += le32(cp_end);
    for (const auto& p : pieces) {
        plc += le16(0) + le32(p.compressed ? (p.fc * 2) | 0x40000000u : p.fc) + le16(0);
    }
    const std::string clx = std::string("\x01", 1) + le16(2) + "ab" + "\x02" +
                            le32(static_cast<std::uint32_t>(plc.size())) + plc;
    s.table = std::string(16, 'T') + clx;
    put32(s.word, 0x1A2, 16);
    put32(s.word, 0x1A6, static_cast<std::uint32_t>(clx.size()));
    return s;
}

TEST(DocPieces, MapsWordCharactersAndStories) {
    // Piece 1 (8-bit): a field whose instruction is dropped and whose result
    // stays, and windows-1252 punctuation. Piece 2 (UTF-16): a table row,
    // a non-breaking hyphen, then the footnote story.
    const std::string eight =
        "Price \x80"
        "5 \x96 O\x92"
        "Brien \x13 PAGE \x14"
        "7\x15\r";
    const std::u16string wide = u"A\u0007B\u0007\u0007well\u001Eknown\u0002\rFootnote\r";
    const std::uint32_t n8 = static_cast<std::uint32_t>(eight.size());
    const std::uint32_t n16 = static_cast<std::uint32_t>(wide.size());
    const std::uint32_t footnote = 10;  // "Footnote\r" plus Word's final mark
    const DocStreams s =
        doc_streams(eight + utf16(wide), {{0, 0x400, true}, {n8, 0x400 + n8, false}}, n8 + n16,
                    n8 + n16 - footnote + 1, footnote - 1);
    auto text = doc_piece_text(as_bytes(s.word), as_bytes(s.table));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text->text,
              "Price \u20ac5 \u2013 O\u2019Brien 7\nA\tB\t\nwell\u2011known\n\nFootnote");
    EXPECT_TRUE(text->notes.empty());
}

TEST(DocPieces, DamagedTablesGiveNotesOrErrors) {
    const std::string body = "Good text here\r";
    const auto n = static_cast<std::uint32_t>(body.size());
    // A second piece far beyond the stream: the first still counts.
    DocStreams beyond =
        doc_streams(body, {{0, 0x400, true}, {n, 0x7FFFFFF, false}}, n + 50, n + 50, 0);
    auto cut = doc_piece_text(as_bytes(beyond.word), as_bytes(beyond.table));
    ASSERT_TRUE(cut.ok()) << cut.error();
    EXPECT_EQ(cut->text, "Good text here");
    EXPECT_EQ(
        note_texts(cut->notes),
        std::vector<std::string>{"doc piece table: pieces beyond the document stream cut short"});

    // Pieces whose positions run backwards are skipped.
    DocStreams backwards = doc_streams(body, {{0, 0x400, true}, {0, 0x400, true}}, n, n, 0);
    put32(backwards.table, 16 + 5 + 5 + 4, 0);  // second piece starts where the first began
    auto skipped = doc_piece_text(as_bytes(backwards.word), as_bytes(backwards.table));
    ASSERT_TRUE(skipped.ok()) << skipped.error();
    EXPECT_EQ(skipped->text, "Good text here");
    EXPECT_EQ(skipped->notes.size(), 1u);

    // A huge character count with overlapping pieces never yields more
    // characters than the stream has bytes.
    std::vector<PieceSpec> many;
    for (std::uint32_t i = 0; i < 200; ++i) many.push_back({i * 0x100000u, 0x400, true});
    DocStreams overlapping = doc_streams(body, many, 200u * 0x100000u, 200u * 0x100000u, 0);
    auto bounded = doc_piece_text(as_bytes(overlapping.word), as_bytes(overlapping.table));
    ASSERT_TRUE(bounded.ok()) << bounded.error();
    EXPECT_LE(bounded->text.size(), overlapping.word.size() * 3);

    struct Bad {
        const char* name;
        DocStreams streams;
    } bad[] = {
        {"Word 6 FIB", doc_streams(body, {{0, 0x400, true}}, n, n, 0, 0x65)},
        {"CLX beyond the table",
         [&] {
             DocStreams s = doc_streams(body, {{0, 0x400, true}}, n, n, 0);
             put32(s.word, 0x1A6, 100000);
             return s;
         }()},
        {"no piece table in the CLX",
         [&] {
             DocStreams s = doc_streams(body, {{0, 0x400, true}}, n, n, 0);
             s.table[16 + 5] = 0x07;
             return s;
         }()},
        {"FIB cut short", DocStreams{std::string("\xEC\xA5\xC1\x00", 4), "x"}},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(doc_piece_text(as_bytes(b.streams.word), as_bytes(b.streams.table)).ok())
            << b.name;
    }
}

TEST(DocPieces, FallbackAndEncryptionThroughTheCompoundFile) {
    auto dir = testing::scratch_dir("doc_pieces");
    const std::string body = "Sentence read by the scanner\r";
    const auto n = static_cast<std::uint32_t>(body.size());

    const DocStreams word95 = doc_streams(body, {{0, 0x400, true}}, n, n, 0, 0x65);
    testing::write_cfb(dir / "word95.doc",
                       {{"WordDocument", word95.word}, {"1Table", word95.table}});
    std::vector<Note> notes;
    auto scanned = extract_legacy_office_text(dir / "word95.doc", notes);
    ASSERT_TRUE(scanned.ok()) << scanned.error();
    EXPECT_NE(scanned->find("Sentence read by the scanner"), std::string::npos) << *scanned;
    EXPECT_EQ(notes, std::vector<Note>{status_note(NoteKind::legacy_scan_fallback)});

    const DocStreams good = doc_streams(body, {{0, 0x400, true}}, n, n, 0);
    testing::write_cfb(dir / "good.doc", {{"WordDocument", good.word}, {"1Table", good.table}});
    notes.clear();
    auto read = extract_legacy_office_text(dir / "good.doc", notes);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, "Sentence read by the scanner");
    EXPECT_TRUE(notes.empty());

    const DocStreams locked = doc_streams(body, {{0, 0x400, true}}, n, n, 0, 0xC1, 0x0300);
    testing::write_cfb(dir / "locked.doc",
                       {{"WordDocument", locked.word}, {"1Table", locked.table}});
    auto refused = extract_legacy_office_text(dir / "locked.doc");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "doc encrypted: password required");
}

}  // namespace
}  // namespace corvel::office
