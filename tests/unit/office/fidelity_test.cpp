// The readers against LibreOffice's own text export of the same files:
// word-level recall and precision, and the exact text of the lines that
// readers used to get wrong (glued runs, lost punctuation, serial dates).
#include <gtest/gtest.h>

#include <map>

#include "base/encoding.h"
#include "office/legacy_office.h"
#include "office/legacy_text.h"
#include "office/ooxml.h"
#include "test_support.h"

namespace corvel::office {
namespace {

using testing::read_file;

// Fidelity fixtures live in the source tree beside their .libreoffice.txt exports.
std::filesystem::path fidelity(const std::string& name) {
    return std::filesystem::path(CORVEL_SOURCE_DIR) / "tests/fixtures/fidelity" / name;
}

// Words are maximal runs of letters and digits; counted as a multiset.
std::map<std::string, int> words(std::string_view text) {
    std::map<std::string, int> out;
    std::string word;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        // One step past the end feeds a space and moves pos past size, so the last word is counted
        // and the loop stops.
        const char32_t cp = pos < text.size() ? next_code_point(text, pos) : (++pos, U' ');
        // Splits at every code point that is not a letter or digit; e.g. O’Brien counts as the two
        // words O and Brien.
        if (is_alphanumeric_cp(cp)) {
            append_utf8(word, cp);
        } else if (!word.empty()) {
            ++out[word];
            word.clear();
        }
    }
    return out;
}

// Number of words, counting repeats.
int total(const std::map<std::string, int>& bag) {
    int n = 0;
    for (const auto& [w, c] : bag) n += c;
    return n;
}

// Size of the multiset intersection: a word counted 3 times in a and 2 times in b adds 2.
int common(const std::map<std::string, int>& a, const std::map<std::string, int>& b) {
    int n = 0;
    for (const auto& [w, c] : a) {
        const auto it = b.find(w);
        if (it != b.end()) n += std::min(c, it->second);
    }
    return n;
}

struct Case {
    const char* file;
    // Text the reader gives on purpose that LibreOffice's plain-text export
    // leaves out (notes, headers and footers, sheet names); it counts for
    // precision only.
    const char* also_shown;
    std::vector<std::string> exact;  // must appear verbatim
};

TEST(Fidelity, ReadersAgainstLibreOfficeTextExport) {
    const std::vector<std::string> letter = {
        "Quarterly review\tzephyrine4821\nafter break",
        "The invoice totals \u20ac1,250 \u2013 says O\u2019Brien: \u201cpaid in full\u201d.",
        "Splitting words across formatting is a well\u2011known habit.",
        "See the ledger page for details.",
        "Page 1 ends with caf\u00e9 and na\u00efve words.",
        "\n\nFootnote about marmalade.",
        "Harbour header zanzibar",
    };
    // Cells of a row are tab-separated, and dates must show as the cell format writes them.
    const std::vector<std::string> ledger = {
        "Anchor chain\t2024-03-15\t3.75",     "Tide clock\t2024-03-15 10:30:00\t42",
        "Watch start\t10:30:00\t1E+20",       "Broken sum\t#DIV/0!\tO\u2019Brien \u20ac",
        "Crate 20 of olives\t2024-04-20\t25",
    };
    const Case cases[] = {
        {"letter.docx", "Footnote about marmalade. Harbour header zanzibar Harbour footer quokka",
         letter},
        {"letter.doc", "Footnote about marmalade. Harbour header zanzibar Harbour footer quokka",
         letter},
        {"ledger.xlsx", "", ledger},
        {"ledger.xls", "Ledger", ledger},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::filesystem::path path = fidelity(c.file);
        const std::string ext = path.extension().string();
        // Chosen by extension; .doc and .xls both go to extract_legacy_office_text.
        auto text = ext == ".docx"   ? extract_docx_text(path)
                    : ext == ".xlsx" ? extract_xlsx_text(path)
                                     : extract_legacy_office_text(path);
        ASSERT_TRUE(text.ok()) << text.error();
        // Each fixture's reference is its own name plus .libreoffice.txt.
        const std::string reference = read_file(fidelity(std::string(c.file) + ".libreoffice.txt"));
        const auto ours = words(*text);
        const auto theirs = words(reference);
        const auto shown = words(reference + "\n" + c.also_shown);
        // Recall is the share of LibreOffice's words the reader also gives, precision the share of
        // the reader's words found in the reference or in also_shown; e.g. 200 reference words
        // with 195 matched give 0.975, which passes.
        const double recall = static_cast<double>(common(ours, theirs)) / total(theirs);
        const double precision = static_cast<double>(common(ours, shown)) / total(ours);
        EXPECT_GE(recall, 0.97) << *text;
        EXPECT_GE(precision, 0.95) << *text;
        for (const std::string& line : c.exact) {
            EXPECT_NE(text->find(line), std::string::npos) << "missing: " << line << "\nin:\n"
                                                           << *text;
        }
        // A hyperlink field's instruction must not leak into the text.
        EXPECT_EQ(text->find("HYPERLINK"), std::string::npos);
        EXPECT_EQ(text->find("45366"), std::string::npos);  // no serial dates
    }
}

TEST(Fidelity, TextFormulaResultsOfWorkbooks) {
    auto xlsx = extract_xlsx_text(fidelity("ledger.xlsx"));
    ASSERT_TRUE(xlsx.ok()) << xlsx.error();
    // The row's cell results must appear joined by tabs, with the boolean written as TRUE.
    EXPECT_NE(xlsx->find("zephyrine\tTRUE\t42"), std::string::npos) << *xlsx;
}

}  // namespace
}  // namespace corvel::office
