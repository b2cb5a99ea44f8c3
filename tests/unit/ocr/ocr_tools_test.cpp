// The outside tools: lookup, environment, child processes, page ordering and
// the two recognisers against the real tesseract and pdftoppm.
#include "ocr/ocr_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "ocr_test_support.h"

namespace corvel {
namespace {

using namespace ocr_test;
using ocr::ToolCommand;

// A name must be exactly "page-" plus the number part plus a lowercase ".png", or the result is
// nullopt. A matching name whose number cannot be read or exceeds 4294967295 (the uint32 maximum)
// gives 0 instead. Leading zeros and a leading '+' are accepted, and a non-ASCII byte in the
// number part gives nullopt.
TEST(PageImages, NumbersOfNames) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> number;
    };
    const Case cases[] = {
        {"page-1.png", 1u},
        {"page-01.png", 1u},
        {"page-0012.png", 12u},
        {"page-+7.png", 7u},
        {"page-.png", 0u},
        {"page-x.png", 0u},
        {"page-4294967295.png", 4294967295u},
        {"page-4294967296.png", 0u},
        {"page--1.png", 0u},
        {"page-1.PNG", std::nullopt},
        {"Page-1.png", std::nullopt},
        {"page1.png", std::nullopt},
        {"page-1.png.tmp", std::nullopt},
        {"page-\xff.png", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ocr::page_image_number(c.name), c.number) << c.name;
    }
}

TEST(PageImages, OrderedByNumberNotByName) {
    std::vector<std::string> names;
    for (int i = 12; i >= 1; --i) names.push_back("page-" + std::to_string(i) + ".png");
    names.push_back("notes.txt");
    // Sorting by name first puts page-10 before page-2, so the result must come from numeric
    // order.
    std::sort(names.begin(),
              names.end());  // name order: page-1, page-10, page-11, page-12, page-2...
    std::vector<std::string> expected;
    for (int i = 1; i <= 12; ++i) expected.push_back("page-" + std::to_string(i) + ".png");
    EXPECT_EQ(ocr::order_page_images(names), expected);

    // Names that yield 0 are kept and sorted first, in their input order.
    EXPECT_EQ(ocr::order_page_images(
                  {"page-10.png", "page-09.png", "page-x.png", "page-1.png", "page-.png"}),
              (std::vector<std::string>{"page-x.png", "page-.png", "page-1.png", "page-09.png",
                                        "page-10.png"}));
}

// Each tool has its own path variable, and the value is used unchanged, surrounding spaces
// included. Only an unset, empty or all-whitespace value falls back to the bare tool name.
TEST(ToolPath, VariableBlankOrSet) {
    {
        ScopedEnv env("CORVEL_TESSERACT_PATH", "  /opt/ocr/tesseract ");
        EXPECT_EQ(ocr::resolve_tool_path("tesseract"), "  /opt/ocr/tesseract ");
    }
    {
        ScopedEnv env("CORVEL_PDFTOPPM_PATH", "/opt/p/pdftoppm");
        EXPECT_EQ(ocr::resolve_tool_path("pdftoppm"), "/opt/p/pdftoppm");
        EXPECT_EQ(ocr::resolve_tool_path("tesseract"), "tesseract");
    }
    for (const char* blank : {"", "   ", "\t\n"}) {
        ScopedEnv env("CORVEL_TESSERACT_PATH", blank);
        EXPECT_EQ(ocr::resolve_tool_path("tesseract"), "tesseract") << "[" << blank << "]";
    }
    ScopedEnv env("CORVEL_TESSERACT_PATH", std::nullopt);
    EXPECT_EQ(ocr::resolve_tool_path("tesseract"), "tesseract");
}

class ToolEnv : public ScratchTest {};

// The deps bin folder is put before the parent PATH with a colon. TESSDATA_PREFIX points at
// deps/tessdata when the parent has none.
TEST_F(ToolEnv, DepsFolderGoesFirstOnPathAndSuppliesTessdata) {
    fs::create_directories(dir_ / "deps" / "bin");
    fs::create_directories(dir_ / "deps" / "tessdata");
    ScopedEnv path("PATH", "/usr/bin:/bin");
    ScopedEnv tessdata("TESSDATA_PREFIX", std::nullopt);

    ToolCommand command{"printenv", {}, {}};
    ocr::configure_tool_env(command, dir_ / "deps");
    // printenv prints the named variables one per line, in the order asked, from the environment
    // run_tool builds.
    auto out =
        ocr::run_tool(ToolCommand{"/usr/bin/printenv", {"PATH", "TESSDATA_PREFIX"}, command.env});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, (dir_ / "deps" / "bin").string() + ":/usr/bin:/bin\n" +
                            (dir_ / "deps" / "tessdata").string() + "\n");
}

// When the parent already sets TESSDATA_PREFIX, only PATH is overridden. The child still sees the
// parent's value, so run_tool passes the parent environment plus the overrides.
TEST_F(ToolEnv, ParentTessdataIsPassedOnAndNoDepsChangesNothing) {
    fs::create_directories(dir_ / "deps" / "tessdata");
    ScopedEnv tessdata("TESSDATA_PREFIX", "/srv/tessdata");
    ToolCommand with_deps{"x", {}, {}};
    ocr::configure_tool_env(with_deps, dir_ / "deps");
    ASSERT_EQ(with_deps.env.size(), 1u);
    EXPECT_EQ(with_deps.env[0].first, "PATH");
    auto out = ocr::run_tool(ToolCommand{"/usr/bin/printenv", {"TESSDATA_PREFIX"}, with_deps.env});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, "/srv/tessdata\n");

    ToolCommand without{"x", {}, {}};
    ocr::configure_tool_env(without, std::nullopt);
    EXPECT_TRUE(without.env.empty());
}

// A bare program name is looked up in the PATH given in the command's overrides, not the parent's.
// The argument "x y" stays a single argument.
TEST_F(ToolEnv, BareNameIsSearchedInTheChildsPath) {
    fs::create_directories(dir_ / "bin");
    write_script(dir_ / "bin" / "fake-tool", "echo found \"$1\"");
    auto out =
        ocr::run_tool(ToolCommand{"fake-tool", {"x y"}, {{"PATH", (dir_ / "bin").string()}}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->success);
    EXPECT_EQ(out->out, "found x y\n");

    auto missing = ocr::run_tool(ToolCommand{"fake-tool", {}, {{"PATH", "/nonexistent"}}});
    ASSERT_FALSE(missing);
    // A start failure is returned as the error text of the system error.
    EXPECT_EQ(missing.error(), "No such file or directory");
}

// A nonzero exit is still a result, with success false, and the two streams are kept apart.
TEST(RunTool, CapturesBothStreamsAndStatus) {
    auto out =
        ocr::run_tool(ToolCommand{"/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}, {}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(out->success);
    EXPECT_EQ(out->out, "out");
    EXPECT_EQ(out->err, "err");

    // Large output on both streams at once must not stall either side.
    auto big = ocr::run_tool(ToolCommand{
        "/bin/sh", {"-c", "head -c 3000000 /dev/zero >&2 & head -c 3000000 /dev/zero; wait"}, {}});
    // Three million bytes on each stream is far more than a pipe buffer holds, so both pipes must
    // be drained together for the child to finish.
    ASSERT_TRUE(big) << big.error();
    EXPECT_TRUE(big->success);
    EXPECT_EQ(big->out.size(), 3000000u);
    EXPECT_EQ(big->err.size(), 3000000u);
}

// No shell is involved: printf reuses "%s|" for each argument, so the shell metacharacters and
// "-l" come out literally.
TEST(RunTool, ArgumentsReachTheChildVerbatimAndStdinIsEmpty) {
    const std::string hostile = "a b; rm -rf / $(touch x) `id` '\"\n*";
    auto out = ocr::run_tool(ToolCommand{"/usr/bin/printf", {"%s|", hostile, "-l"}, {}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, hostile + "|-l|");

    // cat returns at once with no output, so the child's stdin is empty rather than the test's
    // own.
    auto in = ocr::run_tool(ToolCommand{"/bin/cat", {}, {}});
    ASSERT_TRUE(in) << in.error();
    EXPECT_TRUE(in->success);
    EXPECT_EQ(in->out, "");
}

TEST(RunTool, StartFailures) {
    auto missing = ocr::run_tool(ToolCommand{"/nonexistent/tesseract", {}, {}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    // The PDF fixture is not executable, so starting it fails with a permission error rather than
    // returning a result.
    auto not_exec = ocr::run_tool(ToolCommand{fixture("text.pdf").string(), {}, {}});
    ASSERT_FALSE(not_exec);
    EXPECT_EQ(not_exec.error(), "Permission denied");
}

class Probe : public ScratchTest {};

// A probe succeeds when the tool starts and either exits 0 or exits nonzero after writing to
// stderr. Output on stdout alone, or death by a signal, counts as unavailable.
TEST_F(Probe, AvailableWhenStartedAndSucceedingOrTalking) {
    EXPECT_TRUE(ocr::probe_tool("tesseract", "--version"));
    EXPECT_TRUE(ocr::probe_tool("pdftoppm", "-v"));
    {
        ScopedEnv env("CORVEL_TESSERACT_PATH", "/nonexistent/tesseract");
        EXPECT_FALSE(ocr::probe_tool("tesseract", "--version"));
    }
    struct Case {
        const char* body;
        bool available;
    };
    const Case cases[] = {
        {"exit 0", true},
        {"echo usage >&2; exit 1", true},
        {"echo usage; exit 1", false},
        {"kill -9 $$", false},
    };
    for (const auto& c : cases) {
        ScopedEnv env("CORVEL_TESSERACT_PATH", write_script(dir_ / "tool", c.body).string());
        EXPECT_EQ(ocr::probe_tool("tesseract", "--version"), c.available) << c.body;
    }
}

TEST_F(Probe, AnswersAreComputedOnce) {
    ocr::ToolProbes probes;
    {
        ScopedEnv env("CORVEL_TESSERACT_PATH", "/nonexistent/tesseract");
        EXPECT_FALSE(probes.tesseract_available());
    }
    // ToolProbes keeps the first answer for each tool, so neither restoring nor breaking the path
    // variable changes it afterwards.
    EXPECT_FALSE(probes.tesseract_available());
    EXPECT_TRUE(probes.pdftoppm_available());
    ScopedEnv env("CORVEL_PDFTOPPM_PATH", "/nonexistent/pdftoppm");
    EXPECT_TRUE(probes.pdftoppm_available());
}

TEST(Languages, ListAnswersOfOldAndNewVersions) {
    const std::string listing =
        "List of available languages in \"/usr/share/tesseract-ocr/5/tessdata/\" (3):\n"
        "deu\neng\r\nosd\n";
    const std::vector<std::string> expected = {"deu", "eng", "osd"};
    // After a header line starting "List of available languages", each later line is one language,
    // with any "\r" trimmed.
    EXPECT_EQ(ocr::parse_language_list(listing, ""), expected);
    // Older versions print the list on standard error, after any warnings.
    EXPECT_EQ(ocr::parse_language_list("", "Warning: no locale\n" + listing), expected);
    // A header with no languages is an empty list, while output with no header at all gives no
    // value.
    EXPECT_EQ(ocr::parse_language_list("List of available languages (0):\n", ""),
              std::vector<std::string>{});
    EXPECT_FALSE(ocr::parse_language_list("recognised text\n", "usage: tesseract"));

    // The request is split on '+', and spaces and empty parts are dropped.
    EXPECT_EQ(ocr::requested_languages("eng+deu"), (std::vector<std::string>{"eng", "deu"}));
    EXPECT_EQ(ocr::requested_languages(" fra ++ "), std::vector<std::string>{"fra"});
    // The package name is the language lowercased, with '_' turned into '-', after the
    // tesseract-ocr- prefix.
    EXPECT_EQ(ocr::language_package("chi_sim"), "tesseract-ocr-chi-sim");
    EXPECT_EQ(ocr::language_package("Deu"), "tesseract-ocr-deu");
}

class Preflight : public ScratchTest {
protected:
    // A tesseract that knows `languages` only.
    std::string tesseract_knowing(const std::string& languages) {
        // The script exits 1 unless its first argument is --list-langs. Its header count is fixed
        // and does not match the list.
        return write_script(dir_ / "tesseract",
                            "[ \"$1\" = --list-langs ] || exit 1\n"
                            "echo 'List of available languages in \"/t/\" (2):'\n"
                            "for l in " +
                                languages + "; do echo $l; done")
            .string();
    }
};

TEST_F(Preflight, NamesWhatIsMissingAndItsPackage) {
    struct Case {
        const char* known;
        const char* lang;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"eng osd", "eng", {}},
        {"eng deu", "eng+deu", {}},
        {"eng osd",
         "eng+chi_sim",
         {"tesseract has no language data for chi_sim (--ocr-lang eng+chi_sim): install the "
          "Debian package tesseract-ocr-chi-sim, or put the .traineddata files in the "
          "directory TESSDATA_PREFIX names"}},
        {"osd",
         "deu+fra+deu",
         {"tesseract has no language data for deu, fra (--ocr-lang deu+fra+deu): install the "
          "Debian packages tesseract-ocr-deu tesseract-ocr-fra, or put the .traineddata files "
          "in the directory TESSDATA_PREFIX names"}},
    };
    // Missing languages are named once each, in order of first request, and several of them still
    // give one message with plural wording.
    for (const Case& c : cases) {
        ScopedEnv env("CORVEL_TESSERACT_PATH", tesseract_knowing(c.known));
        EXPECT_EQ(ocr::ocr_preflight(c.lang), c.expected) << c.known << " / " << c.lang;
    }
}

TEST_F(Preflight, MissingToolsAreNamed) {
    {
        ScopedEnv env("CORVEL_TESSERACT_PATH", (dir_ / "none").string());
        ScopedEnv pdf("CORVEL_PDFTOPPM_PATH", (dir_ / "nothing").string());
        const auto problems = ocr::ocr_preflight("eng");
        // pdftoppm is reported before tesseract. Only the tesseract message carries the start
        // error text.
        ASSERT_EQ(problems.size(), 2u);
        EXPECT_EQ(problems[0], "pdftoppm cannot be started (" + (dir_ / "nothing").string() +
                                   "): install the Debian package poppler-utils, or name the "
                                   "program in CORVEL_PDFTOPPM_PATH");
        EXPECT_EQ(problems[1], "tesseract cannot be started (" + (dir_ / "none").string() +
                                   ": No such file or directory): install the Debian packages "
                                   "tesseract-ocr and tesseract-ocr-eng, or name the program in "
                                   "CORVEL_TESSERACT_PATH");
    }
    // A program that answers but lists nothing it knows.
    ScopedEnv env("CORVEL_TESSERACT_PATH",
                  write_script(dir_ / "odd", "echo 'unknown option' >&2; exit 1").string());
    // A program that starts but prints no language list is reported with its stderr quoted.
    EXPECT_EQ(ocr::ocr_preflight("eng"),
              std::vector<std::string>{"tesseract (" + (dir_ / "odd").string() +
                                       ") did not list its languages (unknown option): install "
                                       "the Debian package tesseract-ocr, or name a working "
                                       "program in CORVEL_TESSERACT_PATH"});
}

class Recognise : public ScratchTest {};

TEST_F(Recognise, ImageTextIsTesseractsOutputUntrimmed) {
    auto text = ocr::ocr_image(fixture("scan.png"), "eng");
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find("Harbour invoice 4711"), std::string::npos) << *text;
    // ocr_image keeps tesseract's trailing newline, unlike ocr_pdf, which trims.
    EXPECT_EQ(text->back(), '\n');
}

TEST_F(Recognise, ImageErrors) {
    write_file(dir_ / "notes.png", "not an image");
    auto bad_image = ocr::ocr_image(dir_ / "notes.png", "eng");
    ASSERT_FALSE(bad_image);
    EXPECT_EQ(bad_image.error().rfind("tesseract failed: ", 0), 0u) << bad_image.error();
    EXPECT_GT(bad_image.error().size(), std::string("tesseract failed: ").size());

    auto bad_lang = ocr::ocr_image(fixture("scan.png"), "zzz-no-such-language");
    ASSERT_FALSE(bad_lang);
    EXPECT_EQ(bad_lang.error().rfind("tesseract failed: ", 0), 0u) << bad_lang.error();

    ScopedEnv env("CORVEL_TESSERACT_PATH", "/nonexistent/tesseract");
    auto missing = ocr::ocr_image(fixture("scan.png"), "eng");
    ASSERT_FALSE(missing);
    // A failed start uses the "tesseract error:" prefix, which sets it apart from "tesseract
    // failed:" for a tool that ran and exited nonzero.
    EXPECT_EQ(missing.error(), "tesseract error: No such file or directory");
}

TEST_F(Recognise, ScannedPdfPagesJoinedInOrder) {
    ocr::ToolProbes probes;
    auto text = ocr::ocr_pdf(probes, fixture("scan.pdf"), "eng");
    ASSERT_TRUE(text) << text.error();
    // Pages are joined by a blank line, and trailing whitespace is trimmed.
    EXPECT_EQ(*text, "Harbour invoice 4711\n\nCopper wire shipment");
    // The temp folder under the scratch directory is created and kept, while the per-run
    // corvel-ocr folders inside it are removed.
    EXPECT_TRUE(fs::is_directory(dir_ / "temp"));
    EXPECT_TRUE(ocr_leftovers().empty());
}

TEST_F(Recognise, BlankPagesGiveEmptyText) {
    // A PDF of blank pages: every page recognised as nothing, no separators.
    ocr::ToolProbes probes;
    write_script(dir_ / "quiet", "exit 0");
    ScopedEnv env("CORVEL_TESSERACT_PATH", (dir_ / "quiet").string());
    auto text = ocr::ocr_pdf(probes, fixture("scan.pdf"), "eng");
    ASSERT_TRUE(text) << text.error();
    // Pages that give empty text add no separators.
    EXPECT_EQ(*text, "");
    EXPECT_TRUE(ocr_leftovers().empty());
}

TEST_F(Recognise, PageFailureFailsTheWholePdfAndCleansUp) {
    ocr::ToolProbes probes;
    // Succeeds on page 1, fails on page 2 with a message.
    write_script(
        dir_ / "flaky",
        "case \"$1\" in *page-1.png) echo one;; *) echo '  cannot read page  ' >&2; exit 1;; esac");
    ScopedEnv env("CORVEL_TESSERACT_PATH", (dir_ / "flaky").string());
    auto text = ocr::ocr_pdf(probes, fixture("scan.pdf"), "eng");
    ASSERT_FALSE(text);
    // Page 1 succeeds, but page 2's failure fails the whole PDF, and its stderr is trimmed of
    // surrounding spaces.
    EXPECT_EQ(text.error(), "tesseract failed: cannot read page");
    EXPECT_TRUE(ocr_leftovers().empty());
}

TEST_F(Recognise, ToolArgumentsAreExact) {
    ocr::ToolProbes probes;
    // Records its arguments with each on its own line, then answers.
    write_script(dir_ / "record",
                 "for a; do echo \"$a\"; done >> \"" + (dir_ / "args").string() + "\"; echo text");
    ScopedEnv env("CORVEL_TESSERACT_PATH", (dir_ / "record").string());
    auto text = ocr::ocr_pdf(probes, fixture("text.pdf"), "deu+eng");
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "text\n\ntext");
    const std::string args = read_file(dir_ / "args");
    // <temp>/corvel-ocr-XXXXXX/page-N.png stdout -l deu+eng, pages in order.
    const std::regex line(
        R"((.*)/temp/corvel-ocr-[A-Za-z0-9]{6}/page-0*1\.png\nstdout\n-l\ndeu\+eng\n)"
        R"(.*/temp/corvel-ocr-[A-Za-z0-9]{6}/page-0*2\.png\nstdout\n-l\ndeu\+eng\n)");
    // Each page is passed as image path, "stdout", "-l", language list, in page-number order. The
    // regex allows zero-padded numbers and a six-character unique folder suffix.
    EXPECT_TRUE(std::regex_match(args, line)) << args;
}

TEST_F(Recognise, FileNamesThatLookLikeOptionsStayFileNames) {
    // "./" is added only to a relative path starting with '-'; paths with a directory part are
    // left as they are.
    EXPECT_EQ(ocr::path_argument("-l.png"), "./-l.png");
    EXPECT_EQ(ocr::path_argument("--version.pdf"), "./--version.pdf");
    EXPECT_EQ(ocr::path_argument("in/-l.png"), "in/-l.png");
    EXPECT_EQ(ocr::path_argument("/tmp/-x"), "/tmp/-x");

    // Bare, these names are options of the tools.
    copy_fixture("scan.png", "--version");
    // Real files named like options are recognised, which shows the paths reach the tools through
    // path_argument.
    auto image = ocr::ocr_image("--version", "eng");
    ASSERT_TRUE(image) << image.error();
    EXPECT_NE(image->find("Harbour invoice 4711"), std::string::npos) << *image;

    copy_fixture("scan.pdf", "-h");
    ocr::ToolProbes probes;
    auto pdf = ocr::ocr_pdf(probes, "-h", "eng");
    ASSERT_TRUE(pdf) << pdf.error();
    EXPECT_EQ(*pdf, "Harbour invoice 4711\n\nCopper wire shipment");
}

TEST_F(Recognise, PdftoppmFailures) {
    write_file(dir_ / "broken.pdf", "not a pdf");
    ocr::ToolProbes probes;
    auto broken = ocr::ocr_pdf(probes, dir_ / "broken.pdf", "eng");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().rfind("pdftoppm failed: ", 0), 0u) << broken.error();
    EXPECT_TRUE(ocr_leftovers().empty());

    // A fresh ToolProbes is needed here because probes keep their first answer, and pdftoppm was
    // already found available above.
    ocr::ToolProbes fresh;
    ScopedEnv env("CORVEL_PDFTOPPM_PATH", "/nonexistent/pdftoppm");
    auto missing = ocr::ocr_pdf(fresh, fixture("scan.pdf"), "eng");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "pdftoppm not available (install poppler)");
}

TEST_F(Recognise, NoPagesWhenTheRasteriserWritesNothing) {
    ocr::ToolProbes probes;
    ScopedEnv env("CORVEL_PDFTOPPM_PATH", write_script(dir_ / "silent", "exit 0").string());
    auto text = ocr::ocr_pdf(probes, fixture("scan.pdf"), "eng");
    ASSERT_FALSE(text);
    // A pdftoppm that exits 0 without writing any page image is an error, and the temporary folder
    // is still cleaned up.
    EXPECT_EQ(text.error(), "pdftoppm produced no pages");
    EXPECT_TRUE(ocr_leftovers().empty());
}

}  // namespace
}  // namespace corvel
