// PDF text layers: committed fixtures, the shared corpus, damaged files.
#include "ocr/pdf_text.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/unicode.h"
#include "ocr_test_support.h"

namespace corvel {
namespace {

using namespace ocr_test;

// Finds one phrase from each page and compares their positions, so spacing between pages does not
// matter; both finds are asserted first because npos would compare larger than any match.
TEST(PdfText, PagesComeInPageOrder) {
    auto text = extract_pdf_text(fixture("text.pdf"));
    ASSERT_TRUE(text) << text.error();
    const auto first = text->find("Harbour invoice 4711");
    const auto second = text->find("Copper wire shipment");
    ASSERT_NE(first, std::string::npos) << *text;
    ASSERT_NE(second, std::string::npos) << *text;
    EXPECT_LT(first, second);
}

TEST(PdfText, ImageOnlyPdfHasNoText) {
    auto text = extract_pdf_text(fixture("scan.pdf"));
    ASSERT_TRUE(text) << text.error();
    EXPECT_TRUE(is_blank(*text)) << *text;
}

TEST(PdfText, CorpusDocuments) {
    // The shared corpus is optional, so without its pdf directory the test is skipped instead of
    // failing.
    if (!fs::is_directory(corpus("pdf"))) GTEST_SKIP() << "no shared corpus";
    struct Case {
        const char* file;
        std::vector<const char*> in_order;
    };
    const Case cases[] = {
        {"readme.pdf", {"Ingestors extract useful information", "Free software: MIT license"}},
        {"twopage.pdf", {"Page one", "Page two"}},
        {"udhr_ger.pdf",
         {"Allgemeine Erklärung der Menschenrechte", "PRÄAMBEL", "unveräußerlichen"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto text = extract_pdf_text(corpus(std::string("pdf/") + c.file));
        ASSERT_TRUE(text) << text.error();
        std::size_t from = 0;
        for (const char* phrase : c.in_order) {
            // Each phrase is searched from where the previous one was found, so the phrases must
            // appear in the listed order; e.g. if Page one is at offset 10, Page two is looked for
            // from offset 10 on.
            const auto at = text->find(phrase, from);
            ASSERT_NE(at, std::string::npos) << phrase << "\n" << *text;
            from = at;
        }
    }
}

TEST(PdfText, DamagedInputsGiveLoadErrors) {
    // The process id in the directory name keeps parallel test processes from writing the same
    // files.
    const fs::path dir = fs::path(CORVEL_TEST_TMP) / ("pdf-damaged-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string good = read_file(fixture("text.pdf"));
    write_file(dir / "garbage.pdf", "this is not a PDF at all\n");
    write_file(dir / "empty.pdf", "");
    write_file(dir / "header_only.pdf", "%PDF-1.4\n");
    // The first 40 bytes of a valid file: a real header with the rest of the document cut away.
    write_file(dir / "cut.pdf", good.substr(0, 40));

    struct Case {
        fs::path path;
        std::string prefix;
    };
    // For the missing path and the directory the system's error text is checked too; the damaged
    // files need only the shared prefix.
    const Case cases[] = {
        {dir / "missing.pdf", "pdf extract error: pdf load error: No such file or directory"},
        {dir, "pdf extract error: pdf load error: Is a directory"},
        {dir / "garbage.pdf", "pdf extract error: pdf load error: "},
        {dir / "empty.pdf", "pdf extract error: pdf load error: "},
        {dir / "header_only.pdf", "pdf extract error: pdf load error: "},
        {dir / "cut.pdf", "pdf extract error: pdf load error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto text = extract_pdf_text(c.path);
        // The streamed value is built only when the assertion fails, that is when text holds a
        // value.
        ASSERT_FALSE(text) << *text;
        // rfind with a start of 0 can match only at 0, so this is a prefix test.
        EXPECT_EQ(text.error().rfind(c.prefix, 0), 0u) << text.error();
        EXPECT_GT(text.error().size(), std::string("pdf extract error: pdf load error: ").size());
    }
    fs::remove_all(dir);
}

// Separate documents on several threads at once give the same text as one
// at a time.
TEST(PdfText, ConcurrentExtractionsAgree) {
    std::vector<fs::path> files = {fixture("text.pdf"), fixture("scan.pdf")};
    if (fs::is_directory(corpus("pdf"))) {
        for (const char* name : {"readme.pdf", "twopage.pdf", "udhr_ger.pdf"}) {
            files.push_back(corpus(std::string("pdf/") + name));
        }
    }
    std::vector<std::string> expected;
    for (const auto& f : files) {
        auto text = extract_pdf_text(f);
        ASSERT_TRUE(text) << text.error();
        expected.push_back(*text);
    }
    // One counter per thread; each thread writes only its own slot, so no lock is needed.
    std::vector<int> mismatches(4, 0);
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < mismatches.size(); ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 5; ++round) {
                    for (std::size_t i = 0; i < files.size(); ++i) {
                        // Offsetting by t makes the threads start on different files; e.g. with
                        // five files thread 1 begins at file 1 and reaches file 0 last.
                        auto text = extract_pdf_text(files[(i + t) % files.size()]);
                        if (!text || *text != expected[(i + t) % files.size()]) ++mismatches[t];
                    }
                }
            });
        }
    }
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Broken cross references are repaired by the library; what must hold is
// that every variant ends as text or a message, never a crash.
TEST(PdfText, CorruptedBytesNeverCrash) {
    const fs::path dir = fs::path(CORVEL_TEST_TMP) / ("pdf-mutated-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string good = read_file(fixture("text.pdf"));
    // One variant per 37 bytes: a 1000-byte fixture gives 28 variants, at 0, 37, and so on up to
    // 999.
    for (std::size_t step = 0; step < good.size(); step += 37) {
        std::string bad = good;
        bad[step] = static_cast<char>(bad[step] ^ 0x5a);
        // Each variant is also cut to max(step, size - step) bytes; e.g. a 1000-byte fixture at
        // step 37 keeps 963 bytes.
        bad.resize(std::max<std::size_t>(step, good.size() - step));
        write_file(dir / "bad.pdf", bad);
        auto text = extract_pdf_text(dir / "bad.pdf");
        // A variant that still extracts passes with any text; a failure must carry the extractor's
        // prefix.
        if (!text) {
            EXPECT_EQ(text.error().rfind("pdf extract ", 0), 0u) << text.error();
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace corvel

namespace corvel {
namespace {

// A two-column page made by LibreOffice: each column's lines stay together
// (reading order), and the text is the one pdftotext gives without -layout.
TEST(PdfText, ColumnsInReadingOrder) {
    const fs::path dir = fs::path(CORVEL_SOURCE_DIR) / "tests/fixtures/fidelity";
    auto text = extract_pdf_text(dir / "columns.pdf");
    ASSERT_TRUE(text) << text.error();
    // The last word of the left column must come before the first word of the right one, so the
    // columns are not interleaved line by line.
    const std::size_t last_left = text->rfind("amber");
    const std::size_t first_right = text->find("apricot");
    ASSERT_NE(last_left, std::string::npos) << *text;
    ASSERT_NE(first_right, std::string::npos) << *text;
    EXPECT_LT(last_left, first_right) << *text;

    std::ifstream in(dir / "columns.pdftotext.txt", std::ios::binary);
    const std::string reference((std::istreambuf_iterator<char>(in)), {});
    // Splits only on space, newline, tab and form feed, so the comparison ignores how white space
    // and page breaks are laid out but keeps punctuation attached to words.
    auto words = [](std::string_view s) {
        std::vector<std::string> out;
        std::string word;
        for (char c : s) {
            if (c == ' ' || c == '\n' || c == '\t' || c == '\f') {
                // A moved-from string has an unspecified value, so it is cleared before the next
                // word is built.
                if (!word.empty()) out.push_back(std::move(word));
                word.clear();
            } else {
                word.push_back(c);
            }
        }
        if (!word.empty()) out.push_back(std::move(word));
        return out;
    };
    EXPECT_EQ(words(*text), words(reference));
}

}  // namespace
}  // namespace corvel
