#include "base/path_patterns.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

TEST(PathPatterns, GlobsOverThePathBelowTheRoot) {
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
    } cases[] = {
        // A name pattern matches any name along the path.
        {"*.docx", "a.docx", true},
        {"*.docx", "deep/er/a.docx", true},
        {"*.docx", "a.docx.bak", false},
        {"*.docx", "a.doc", false},
        {"tmp", "tmp/a.pdf", true},
        {"tmp", "x/tmp/y/a.pdf", true},
        {"tmp", "tmpfiles/a.pdf", false},
        {"tmp*", "tmpfiles/a.pdf", true},
        {"?.pdf", "a.pdf", true},
        {"?.pdf", "ab.pdf", false},
        {"[ab].pdf", "b.pdf", true},
        {"[!ab].pdf", "b.pdf", false},
        {".*", ".hidden/a.pdf", true},
        {"*.pdf", ".hidden.pdf", true},
        // `*` stays within a name.
        {"cases/*.pdf", "cases/a.pdf", true},
        {"cases/*.pdf", "cases/2019/a.pdf", false},
        // `**` crosses folders, none included.
        {"cases/**/*.pdf", "cases/a.pdf", true},
        {"cases/**/*.pdf", "cases/2019/q1/a.pdf", true},
        {"**/*.pdf", "a.pdf", true},
        {"**/q1/*", "cases/2019/q1/a.pdf", true},
        {"**", "anything/at/all", true},
        // A pattern with a folder is anchored at the root, and takes what
        // lies below a folder it names.
        {"cases/2019", "cases/2019/q1/a.pdf", true},
        {"cases/2019", "old/cases/2019/a.pdf", false},
        {"/cases", "cases/a.pdf", true},
        {"./cases/*.pdf", "cases/a.pdf", true},
        {"tmp/", "x/tmp/a.pdf", true},
        // Extensions match in any case; the rest of the name keeps its case.
        {"*.PDF", "a.pdf", true},
        {"*.pdf", "A.PDF", true},
        {"*.pdf", "x/Report.Pdf", true},
        {"Report.pdf", "report.pdf", false},
        {"Report.pdf", "Report.PDF", true},
        {"*.pd?", "a.PDF", false},
        // Paths inside containers are paths like any other.
        {"*.zip", "mail.zip/2019/report.docx", true},
        {"mail.zip/2019/*.docx", "mail.zip/2019/report.docx", true},
        {"", "a.pdf", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pattern_matches(c.pattern, c.path), c.matches)
            << "pattern " << c.pattern << " path " << c.path;
    }
}

TEST(PathPatterns, IncludeNeedsOneMatchAndExcludeWins) {
    const std::vector<std::string> include = {"*.pdf", "*.docx"};
    const std::vector<std::string> exclude = {"drafts"};
    EXPECT_TRUE(passes_patterns({"a.pdf"}, include, exclude));
    EXPECT_FALSE(passes_patterns({"a.xlsx"}, include, exclude));
    EXPECT_FALSE(passes_patterns({"drafts/a.pdf"}, include, exclude));
    // A file in a container: either of its paths may match an include, and
    // either matching an exclude leaves it out.
    EXPECT_TRUE(passes_patterns({"box.zip/2019/a.pdf", "2019/a.pdf"}, {"2019/*.pdf"}, {}));
    EXPECT_FALSE(passes_patterns({"drafts.zip/a.pdf", "a.pdf"}, include, {"drafts.zip"}));
    EXPECT_TRUE(passes_patterns({"a.xlsx"}, {}, {}));
    // An include that reaches into a container takes the container, and
    // then only its matching entries.
    const Holds entries = Holds::entries, attachments = Holds::attachments;
    EXPECT_TRUE(passes_patterns({"box.zip"}, {"box.zip/inner/*.txt"}, {}, entries));
    EXPECT_FALSE(passes_patterns({"other.zip"}, {"box.zip/inner/*.txt"}, {}, entries));
    EXPECT_TRUE(passes_patterns({"cases/box.zip"}, {"cases/**/*.txt"}, {}, entries));
    EXPECT_TRUE(passes_patterns({"mail.pst"}, {"mail.pst/*.pdf"}, {}, attachments));
    // Any name pattern may name an archive entry, not a mailbox's attachment.
    EXPECT_TRUE(passes_patterns({"box.zip"}, {"*.txt"}, {}, entries));
    EXPECT_FALSE(passes_patterns({"mail.pst"}, {"*.pdf"}, {}, attachments));
    EXPECT_FALSE(passes_patterns({"x/mail.pst"}, {"**/*.pdf"}, {}, attachments));
    EXPECT_TRUE(passes_patterns({"x/box.zip"}, {"**/*.pdf"}, {}, entries));
    EXPECT_TRUE(passes_patterns({"x/mail.pst"}, {"**/mail.pst/*.pdf"}, {}, attachments));
    // A file that holds no others is not.
    EXPECT_FALSE(passes_patterns({"cases/a.pdf"}, {"cases/**/*.txt"}, {}));
    EXPECT_TRUE(
        passes_patterns({"box.zip/inner/e.txt", "inner/e.txt"}, {"box.zip/inner/*.txt"}, {}));
    EXPECT_FALSE(passes_patterns({"box.zip/g.txt", "g.txt"}, {"box.zip/inner/*.txt"}, {}));
    // Excludes never guess at contents.
    EXPECT_TRUE(passes_patterns({"box.zip"}, {}, {"box.zip/inner"}, entries));
    EXPECT_FALSE(passes_patterns({"box.zip"}, {}, {"*.zip"}, entries));
}

}  // namespace
}  // namespace corvel
