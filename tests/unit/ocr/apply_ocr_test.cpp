// The OCR decision: status words, the run-wide cache and what text the item
// keeps.
#include <gtest/gtest.h>

#include <thread>

#include "base/digest.h"
#include "note_texts.h"
#include "ocr/ocr.h"
#include "ocr/ocr_tools.h"
#include "ocr_test_support.h"

namespace corvel {
namespace {

using namespace ocr_test;
using Notes = std::vector<Note>;
using Texts = std::vector<std::string>;

// Only a .pdf suffix selects Pdf; every other name is treated as an image.
OcrMedia media_of(std::string_view name) {
    return name.ends_with(".pdf") ? OcrMedia::Pdf : OcrMedia::Image;
}

// gtest builds a fresh fixture for each test, so every test starts with an empty cache and
// unprobed tools. OCR is on, with language "eng".
class ApplyOcr : public ScratchTest {
protected:
    OcrSettings on{true, "eng"};
    OcrCache cache;
    ocr::ToolProbes probes;
};

TEST_F(ApplyOcr, OffReturnsInputAndRecordsNothing) {
    Notes notes;
    // The bogus tool path would produce an ocr_unavailable note if it were consulted; with OCR
    // off, no note appears, so it is never consulted.
    ScopedEnv env("CORVEL_TESSERACT_PATH", "/nonexistent/tesseract");
    EXPECT_EQ(apply_ocr(fixture("scan.png"), OcrMedia::Image, "layer", OcrSettings{false, "eng"},
                        &cache, notes, probes),
              "layer");
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(ApplyOcr, UnavailableToolKeepsInput) {
    ScopedEnv env("CORVEL_TESSERACT_PATH", "/nonexistent/tesseract");
    // Both media fall back to the given text and add a single ocr_unavailable note.
    for (const char* name : {"scan.png", "text.pdf"}) {
        Notes notes;
        EXPECT_EQ(apply_ocr(fixture(name), media_of(name), "layer", on, &cache, notes, probes),
                  "layer");
        EXPECT_EQ(note_texts(notes), Texts{"ocr_unavailable"});
    }
}

TEST_F(ApplyOcr, SecondIdenticalFileIsACacheHitWithoutRunningTheTool) {
    // The two copies have the same bytes under different names, and the cache is keyed on the
    // SHA-1 of the content, as the lookup below shows.
    const fs::path first = copy_fixture("scan.png", "first.png");
    const fs::path second = copy_fixture("scan.png", "other name.png");

    Notes notes1;
    const std::string text = apply_ocr(first, OcrMedia::Image, "", on, &cache, notes1, probes);
    EXPECT_EQ(note_texts(notes1), Texts{"ocr_applied"});
    EXPECT_NE(text.find("Harbour invoice 4711"), std::string::npos) << text;
    EXPECT_EQ(cache.lookup(sha1_hex(read_file(first))), text);

    // A hit must not start tesseract: make any start fail loudly.
    ScopedEnv env("CORVEL_TESSERACT_PATH",
                  write_script(dir_ / "fail", "echo ran >&2; exit 1").string());
    Notes notes2;
    EXPECT_EQ(apply_ocr(second, OcrMedia::Image, "", on, &cache, notes2, probes), text);
    EXPECT_EQ(note_texts(notes2), Texts{"ocr_cache_hit"});
    EXPECT_EQ(cache.size(), 1u);

    // Without a cache the tool runs (and here fails): its message is kept.
    Notes notes3;
    // The note is "tesseract failed: " followed by the script's stderr, with the newline dropped.
    EXPECT_EQ(apply_ocr(second, OcrMedia::Image, "kept", on, nullptr, notes3, probes), "kept");
    EXPECT_EQ(note_texts(notes3), Texts{"tesseract failed: ran"});
}

// Empty recognised text gets its own status word and is not stored, so a later identical file is
// recognised again.
TEST_F(ApplyOcr, BlankImageIsEmptyAndNotCached) {
    Notes notes;
    EXPECT_EQ(apply_ocr(fixture("blank.png"), OcrMedia::Image, "", on, &cache, notes, probes), "");
    EXPECT_EQ(note_texts(notes), Texts{"ocr_empty"});
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(ApplyOcr, PdfTextLayerIsReplacedByRecognisedText) {
    Notes notes;
    const std::string text =
        apply_ocr(fixture("text.pdf"), OcrMedia::Pdf,
                  "Harbour invoice 4711\nCopper wire shipment\n", on, &cache, notes, probes);
    EXPECT_EQ(note_texts(notes), Texts{"ocr_applied"});
    // The given text layer is discarded; the pages are joined by a blank line, with no trailing
    // newline.
    EXPECT_EQ(text, "Harbour invoice 4711\n\nCopper wire shipment");
}

// With empty input, the result is empty and the only note is the rasteriser's error, with no ocr_*
// status word. No temporary page folders remain afterwards.
TEST_F(ApplyOcr, RecogniserErrorKeepsInputWithoutStatusWord) {
    write_file(dir_ / "damaged.pdf", "%PDF-1.4 nothing else");
    Notes notes;
    EXPECT_EQ(apply_ocr(dir_ / "damaged.pdf", OcrMedia::Pdf, "", on, &cache, notes, probes), "");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].text.rfind("pdftoppm failed: ", 0), 0u) << notes[0].text;
    EXPECT_TRUE(ocr_leftovers().empty());
}

// When hashing fails, a note is added and the cache is bypassed, but recognition is still tried.
// So there are two notes, in that order, and the input "in" is kept.
TEST_F(ApplyOcr, UnreadableFileSkipsTheCacheButStillRecognises) {
    const fs::path missing = dir_ / "gone.png";
    Notes notes;
    EXPECT_EQ(apply_ocr(missing, OcrMedia::Image, "in", on, &cache, notes, probes), "in");
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].text,
              "file hash read error " + missing.string() + ": No such file or directory");
    EXPECT_EQ(notes[1].text.rfind("tesseract failed: ", 0), 0u) << notes[1].text;
}

TEST_F(ApplyOcr, ConcurrentCallersShareOneCache) {
    std::vector<fs::path> copies;
    for (int i = 0; i < 4; ++i)
        copies.push_back(copy_fixture("scan.png", "copy" + std::to_string(i) + ".png"));
    std::vector<Notes> notes(copies.size());
    std::vector<std::string> texts(copies.size());
    {
        // jthreads join when the block ends, so all four calls have finished before the checks.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < copies.size(); ++i) {
            threads.emplace_back([&, i] {
                texts[i] = apply_ocr(copies[i], OcrMedia::Image, "", on, &cache, notes[i], probes);
            });
        }
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
        ASSERT_EQ(notes[i].size(), 1u);
        // Whether a given thread ran the tool or hit the cache depends on timing, but the text is
        // the same everywhere and only one entry is stored.
        EXPECT_TRUE(notes[i][0].kind == NoteKind::ocr_applied ||
                    notes[i][0].kind == NoteKind::ocr_cache_hit)
            << notes[i][0].text;
        EXPECT_EQ(texts[i], texts[0]);
    }
    EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace corvel

namespace corvel {
namespace {

// Each page ends at a form feed and pages count from 1. A page whose non-whitespace characters
// number seven or fewer counts as missing, as "1234567" does, while "12345678" does not.
TEST(PagesWithoutText, FewerThanAHandfulOfVisibleCharacters) {
    struct Case {
        const char* text;
        std::vector<std::uint32_t> missing;
    } cases[] = {
        {"", {}},
        {"Harbour invoice 4711\n\f", {}},
        {"Harbour invoice 4711\n\f\f", {2}},
        {"\f \n\t\f", {1, 2}},
        {"  12  \fWords enough here\f1234567\f12345678\f", {1, 3}},
        {"no form feed at the end", {}},
        {"\u00e4\u00f6\u00fc \u00c4\u00d6\u00dc\u00df\u00e9\f\u00e4\u00f6\u00fc\f", {2}},
    };
    for (const auto& c : cases) EXPECT_EQ(pages_without_text(c.text), c.missing) << c.text;
}

}  // namespace
}  // namespace corvel
