// PDF and image files through the dispatch table.
#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/unicode.h"
#include "note_texts.h"
#include "ocr/ocr.h"
#include "ocr_test_support.h"
#include "pipeline/dispatch.h"

namespace corvel {
namespace {

using namespace ocr_test;
using Notes = std::vector<std::string>;

// parse_one builds a bare WorkItem with the extension lower-cased from the path, then parses it
// with OCR on or off. All calls in one test use the fixture's single cache.
class Readers : public ScratchTest {
protected:
    ItemRecord parse_one(const fs::path& path, bool ocr) {
        WorkItem item;
        item.path = path;
        item.extension = lower_extension(path);
        ParseContext context;
        context.ocr_enabled = ocr;
        context.ocr_cache = &cache;
        auto records = parse_file(item, context);
        EXPECT_TRUE(records) << records.error();
        // After a failed parse an empty record is returned, so the test goes on and fails on its
        // own checks too.
        if (!records) return {};
        EXPECT_EQ(records->size(), 1u);
        return records->at(0);
    }
    OcrCache cache;
};

TEST_F(Readers, PdfTextLayerWithOcrOff) {
    ItemRecord r = parse_one(fixture("text.pdf"), false);
    EXPECT_EQ(r.item_type, "document");
    EXPECT_EQ(r.subject, "text.pdf");
    EXPECT_EQ(r.file_path, fixture("text.pdf").string());
    EXPECT_NE(r.body.find("Copper wire shipment"), std::string::npos) << r.body;
    EXPECT_TRUE(r.notes.empty());
}

TEST_F(Readers, DamagedPdfKeepsItsErrorAndStillGoesThroughOcr) {
    write_file(dir_ / "Broken.PDF", "%PDF-1.7\ngarbage");
    ItemRecord off = parse_one(dir_ / "Broken.PDF", false);
    EXPECT_EQ(off.body, "");
    ASSERT_EQ(off.notes.size(), 1u);
    EXPECT_EQ(off.notes[0].text.rfind("pdf extract error: pdf load error: ", 0), 0u)
        << off.notes[0].text;
    EXPECT_EQ(off.notes[0].loss, ErrorKind::corrupt);

    // With OCR on, the text reader's note stays first and recognition's own failure is added
    // second.
    ItemRecord on = parse_one(dir_ / "Broken.PDF", true);
    ASSERT_EQ(on.notes.size(), 2u);
    EXPECT_EQ(on.notes[0], off.notes[0]);
    EXPECT_EQ(on.notes[1].text.rfind("pdftoppm failed: ", 0), 0u) << on.notes[1].text;
}

// Neither the text reader nor OCR can read a PDF locked with a password:
// both say so by kind, and recognition starts no tool on it.
TEST_F(Readers, LockedPdfIsEncryptedWithOcrOnOrOff) {
    const fs::path locked = fs::path(CORVEL_SOURCE_DIR) / "tests/fixtures/fidelity/locked.pdf";
    for (const bool ocr : {false, true}) {
        ItemRecord r = parse_one(locked, ocr);
        EXPECT_EQ(r.body, "");
        // The text reader gives one loss note and recognition adds a second when on; every note is
        // a loss of kind encrypted.
        ASSERT_EQ(r.notes.size(), ocr ? 2u : 1u);
        for (const Note& note : r.notes) {
            EXPECT_EQ(note.kind, NoteKind::loss) << note.text;
            EXPECT_EQ(note.loss, ErrorKind::encrypted) << note.text;
        }
    }
}

TEST_F(Readers, ScannedPdfGainsTextOnlyWithOcr) {
    ItemRecord off = parse_one(fixture("scan.pdf"), false);
    // A scan with OCR off yields only blank text and, unlike an image, gets no note.
    EXPECT_TRUE(is_blank(off.body));
    EXPECT_TRUE(off.notes.empty());

    ItemRecord on = parse_one(fixture("scan.pdf"), true);
    EXPECT_EQ(on.body, "Harbour invoice 4711\n\nCopper wire shipment");
    EXPECT_EQ(note_texts(on.notes), Notes{"ocr_applied"});
}

// The extension is lower-cased before dispatch, so "SCAN.PDF" takes the same path as "scan.pdf".
TEST_F(Readers, UpperCaseExtensionGoesToPdfRecognition) {
    ItemRecord r = parse_one(copy_fixture("scan.pdf", "SCAN.PDF"), true);
    EXPECT_EQ(r.body, "Harbour invoice 4711\n\nCopper wire shipment");
    EXPECT_EQ(note_texts(r.notes), Notes{"ocr_applied"});
}

TEST_F(Readers, ImagesWithOcrOffHaveNoText) {
    for (const char* name : {"scan.png", "blank.png"}) {
        ItemRecord r = parse_one(fixture(name), false);
        EXPECT_EQ(r.item_type, "document");
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(note_texts(r.notes), Notes{"image_no_text"});
    }
}

TEST_F(Readers, BlankImageWithOcrOn) {
    ItemRecord r = parse_one(fixture("blank.png"), true);
    EXPECT_EQ(r.body, "");
    // Recognition ran and found nothing, so ocr_empty comes first and image_no_text follows.
    EXPECT_EQ(note_texts(r.notes), (Notes{"ocr_empty", "image_no_text"}));
}

TEST_F(Readers, CorpusImagesWithOcrOn) {
    // These files come from a shared corpus outside the repository, so the test skips when it is
    // absent.
    if (!fs::is_directory(corpus("images"))) GTEST_SKIP() << "no shared corpus";
    struct Case {
        const char* file;
        const char* phrase;  // compared in lower case
    };
    const Case cases[] = {
        {"hello_world_tiff.tif", "hello world"},
        {"regression_gif.gif", "this is text inside a gif image"},
        {"regression_jpg.jpg", "details of package libjpeg-dev"},
        {"regression_webp.webp", "details of package libjpeg-dev"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ItemRecord r = parse_one(corpus(std::string("images/") + c.file), true);
        EXPECT_NE(to_lower_unicode(r.body).find(c.phrase), std::string::npos) << r.body;
        EXPECT_EQ(note_texts(r.notes), Notes{"ocr_applied"});
    }
    // Same bytes under another name: served from the cache.
    const fs::path again = dir_ / "again.TIF";
    // The copy has a new name and an upper-case extension but the same bytes. Because the cache is
    // shared within the test, the note becomes ocr_cache_hit instead of ocr_applied.
    fs::copy_file(corpus("images/hello_world_tiff.tif"), again);
    ItemRecord hit = parse_one(again, true);
    EXPECT_EQ(note_texts(hit.notes), Notes{"ocr_cache_hit"});
    EXPECT_NE(to_lower_unicode(hit.body).find("hello world"), std::string::npos);
}

}  // namespace
}  // namespace corvel
