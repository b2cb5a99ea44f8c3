// The command line, set-up and exit statuses through the built binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "main/config.h"
#include "run_binary.h"
#include "scratch_tree.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;

class Cli : public ScratchTree {
protected:
    Cli() : ScratchTree("cli", Input::none) {}
};

// Every usage error on standard error ends with this text, after the error's own message.
// UsageErrorsExitTwoAndCreateNothing compares the whole of standard error against message +
// kUsageTail, so any change to this hint's wording must be made here too.
const std::string kUsageTail =
    "\n\nMinimal usage: corvel <input_dir> <output_dir>\nUse -h for full help.\n";

// Each case expects exit status 2, nothing on standard output and exactly one message. The order
// of arguments matters: "--bogus" placed before "-h" is reported as an error here, while
// HelpAndVersion expects "-V" placed before "--bogus" to win.
TEST_F(Cli, UsageErrorsExitTwoAndCreateNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "Missing required parameters: <input_dir> <output_dir>"},
        {{"in", "out", "--parallel", "0"}, "--parallel must be > 0"},
        {{"in", "out", "--bogus", "-h"}, "Unrecognized argument: --bogus"},
        {{"in", "out", "extra"},
         "Too many positional parameters. Expected: corvel <input_dir> <output_dir> [options]"},
    };
    for (const auto& c : cases) {
        RunOutput r = run_corvel(c.args, dir_);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message + kUsageTail);
        // The directory holds nothing at this point because this test never calls put; it checks
        // that a usage error creates no output directory and no other file.
        EXPECT_TRUE(fs::is_empty(dir_)) << "something was created";
    }
}

TEST_F(Cli, HelpAndVersion) {
    RunOutput help = run_corvel({"--help"}, dir_);
    EXPECT_EQ(help.status, 0);
    // The help text must match help_text() byte for byte, so the help and that helper must change
    // together.
    EXPECT_EQ(help.out, help_text());
    // A version flag after a positional argument, and before an unknown option, still prints the
    // version and exits 0.
    RunOutput version = run_corvel({"in", "-V", "--bogus"}, dir_);
    EXPECT_EQ(version.status, 0);
    // The version string is written out here and must follow the binary's version.
    EXPECT_EQ(version.out, "corvel 1.0.1\n");
}

TEST_F(Cli, HelpFitsEightyColumns) {
    RunOutput help = run_corvel({"-h"}, dir_);
    ASSERT_EQ(help.status, 0);
    // line.size() counts bytes, so a non-ASCII glyph uses up more than one of the 80 allowed.
    for (const std::string& line : lines_of(help.out)) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_NE(help.out.find("\nExit status:\n"), std::string::npos);
    EXPECT_NE(help.out.find("\nExamples:\n"), std::string::npos);
}

// The terminal is drawn on (--progress always draws on a pipe too) in plain
// ASCII without escape sequences whenever the user asks for it or the
// locale cannot show more.
TEST_F(Cli, PlainTerminalHasNoEscapesAndOnlyAscii) {
    // Two readable files, so a finished run can show "2/2 files".
    put("in/a.txt", "alpha");
    put("in/b.md", "bravo");
    // ESC (0x1b) opens every terminal escape sequence, so one such byte anywhere means colour or
    // cursor control was written.
    auto has_escape = [](const std::string& text) {
        return text.find('\x1b') != std::string::npos;
    };
    auto is_ascii = [](const std::string& text) {
        // The cast to unsigned char matters because plain char may be signed, and then bytes of
        // 0x80 and above would be negative.
        return std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    // A capable setting: a UTF-8 locale, a colour terminal, and NO_COLOR set but empty. The
    // control run expects colour, so an empty NO_COLOR must not turn colour off; each case below
    // changes just one of these three.
    const std::map<std::string, std::string> rich = {
        {"LC_ALL", "C.UTF-8"}, {"TERM", "xterm"}, {"NO_COLOR", ""}};
    // The control: a capable terminal gets colour and block glyphs.
    RunOutput fancy = run_corvel({"in", "out0", "--progress", "always"}, dir_, rich);
    ASSERT_EQ(fancy.status, 0) << fancy.err;
    EXPECT_TRUE(has_escape(fancy.err)) << fancy.err;
    EXPECT_FALSE(is_ascii(fancy.err)) << fancy.err;
    // Progress is drawn on standard error, which is why every check here looks at err.
    EXPECT_NE(fancy.err.find("2/2 files"), std::string::npos) << fancy.err;

    struct Case {
        const char* name;
        const char* value;
    } cases[] = {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"LC_ALL", "C"}, {"LC_ALL", "POSIX"}};
    // The counter gives each run its own output directory, out1 to out4, since out0 belongs to the
    // control run.
    int run = 0;
    for (const Case& c : cases) {
        std::map<std::string, std::string> env = rich;
        env[c.name] = c.value;
        const std::string out = "out" + std::to_string(++run);
        RunOutput r = run_corvel({"in", out, "--progress", "always"}, dir_, env);
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_FALSE(has_escape(r.err)) << c.name << "=" << c.value << "\n" << r.err;
        EXPECT_TRUE(is_ascii(r.err)) << c.name << "=" << c.value << "\n" << r.err;
        EXPECT_NE(r.err.find("2/2 files"), std::string::npos) << r.err;
        // Done cells are solid: a finished bar is full.
        EXPECT_NE(r.err.find("#] 2/2 files  100%"), std::string::npos) << r.err;
        // In plain mode "-" is the glyph for a cell not yet done, so a bar at 2/2 that ends in "-"
        // would mean its last cell was never filled.
        EXPECT_EQ(r.err.find("-] 2/2 files"), std::string::npos) << r.err;
    }
}

TEST_F(Cli, ProgressLinesWhenPipedAndNoneWhenQuiet) {
    put("in/a.txt", "alpha");
    // A piped run is told nothing until the first period has passed.
    RunOutput piped = run_corvel({"in", "out1"}, dir_);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err.find("progress: "), std::string::npos) << piped.err;
    EXPECT_NE(piped.err.find("Reading 1 file ("), std::string::npos) << piped.err;
    // --quiet beats "--progress always": standard error must be fully empty.
    RunOutput quiet = run_corvel({"in", "out2", "--quiet", "--progress", "always"}, dir_);
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
}

TEST_F(Cli, PipedRunPrintsAPlainProgressLineEveryPeriod) {
    // A fake OCR tool that takes its time keeps one file in progress.
    put("bin/tesseract", tesseract_standin_prelude() + "sleep 2\necho text\n");
    fs::permissions(dir_ / "bin" / "tesseract", fs::perms::owner_all);
    put("in/scan.png", "not really an image");
    RunOutput r = run_corvel({"in", "out", "--ocr", "on", "--progress-every", "1"}, dir_,
                             {{"CORVEL_TESSERACT_PATH", (dir_ / "bin" / "tesseract").string()}});
    // No file has finished yet, so the line shows 0/1 files, 0% and 0 items.
    const std::size_t line = r.err.find("progress: 0/1 files  0%  0 items");
    ASSERT_NE(line, std::string::npos) << r.err;
    // The search begins at the progress line, so the unknown ETA must come on that line or after
    // it.
    EXPECT_NE(r.err.find("ETA --:--:--\n", line), std::string::npos) << r.err;
    // On a pipe, progress is printed as whole lines and never redrawn in place with a carriage
    // return.
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "whole lines only";
    // With --progress never, even the periodic lines of a slow run are suppressed.
    RunOutput never =
        run_corvel({"in", "out2", "--ocr", "on", "--progress-every", "1", "--progress", "never"},
                   dir_, {{"CORVEL_TESSERACT_PATH", (dir_ / "bin" / "tesseract").string()}});
    EXPECT_EQ(never.err.find("progress: "), std::string::npos) << never.err;
}

TEST_F(Cli, LogLevelsAddTheirOwnLines) {
    // At 200 bytes against a limit of 100, this file is read in part, which is logged at warn
    // level.
    put("in/big.txt", std::string(200, 'x'));
    put("in/box/small.md", "small");
    struct Case {
        const char* level;
        bool in_part, per_top_level_file;
    } cases[] = {{"error", false, false},
                 {"warn", true, false},
                 {"info", true, true},
                 {"verbose", true, true}};
    int run = 0;
    for (const Case& c : cases) {
        const std::string out = "out" + std::to_string(++run);
        // Each level writes to its own directory (out1 to out4), so runs do not see each other's
        // output.
        RunOutput r =
            run_corvel({"in", out, "--max-text-bytes", "100", "--log-level", c.level}, dir_);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("Read in part: in/big.txt => ") != std::string::npos, c.in_part)
            << c.level << "\n"
            << r.err;
        EXPECT_EQ(r.err.find("Parsed: in/box/small.md (1 items, ") != std::string::npos,
                  c.per_top_level_file)
            << c.level << "\n"
            << r.err;
        // Logs never mix with the summary on standard output.
        EXPECT_EQ(r.out.find("Parsed: "), std::string::npos) << r.out;
    }
}

TEST_F(Cli, CleanRunLeavesNoEmptyBookkeeping) {
    put("in/a.txt", "alpha");
    RunOutput r = run_corvel({"in", "out"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir_ / "out" / "hierarchy.manifest.jsonl"));
    // A run with nothing held, nothing to report and nothing left in temp must not leave these
    // entries behind, not even as empty files.
    for (const char* name : {"held.list", "exceptions.jsonl", "temp"}) {
        EXPECT_FALSE(fs::exists(dir_ / "out" / name)) << name;
    }
    // A run with something to report keeps its report.
    put("in/broken.msg", "not a message");
    RunOutput failed = run_corvel({"in", "out2"}, dir_);
    EXPECT_EQ(failed.status, 1);
    EXPECT_GT(fs::file_size(dir_ / "out2" / "exceptions.jsonl"), 0u);
}

TEST_F(Cli, ElasticUrlSettings) {
    put("in/a.txt", "alpha");
    // Empty means unset: no indexing.
    RunOutput empty = run_corvel({"in", "out"}, dir_, {{"ELASTIC_URL", ""}});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_NE(empty.err.find(", no indexing\n"), std::string::npos) << empty.err;
    // A URL that does not parse is a usage error, found before anything is
    // created or connected to.
    RunOutput bad = run_corvel({"in", "out2", "--elastic-url", "notaurl"}, dir_);
    EXPECT_EQ(bad.status, 2);
    // rfind(prefix, 0) == 0 is a starts-with check: only the start of the message is fixed.
    EXPECT_EQ(bad.err.rfind("Invalid --elastic-url value 'notaurl'", 0), 0u) << bad.err;
    // The URL is checked before set-up, so the output directory does not exist.
    EXPECT_FALSE(fs::exists(dir_ / "out2"));
}

TEST_F(Cli, DotEnvFillsOnlyUnsetVariables) {
    put("in/a.dat", "x");
    // The .env file covers a comment line, an "export" prefix and a quoted value. The expected
    // ocr_lang=deu+eng shows the prefix is accepted and the quotes are removed.
    put("work/.env", "# settings\nexport CORVEL_OCR_LANG=\"deu+eng\"\nELASTIC_INDEX=ignored\n");
    fs::create_directories(dir_ / "work" / "sub");
    put("in/x.msg", "not a message");
    // Found in an ancestor of the working directory.
    RunOutput r =
        run_corvel({(dir_ / "in").string(), (dir_ / "out").string(), "--log-level", "verbose"},
                   dir_ / "work" / "sub");
    EXPECT_NE(r.err.find(" ocr=off ocr_lang=deu+eng "), std::string::npos) << r.out << r.err;
    // A variable already set keeps its value.
    r = run_corvel({(dir_ / "in").string(), (dir_ / "out2").string(), "--log-level", "verbose"},
                   dir_ / "work", {{"CORVEL_OCR_LANG", "fra"}});
    EXPECT_NE(r.err.find(" ocr_lang=fra "), std::string::npos) << r.err;
}

TEST_F(Cli, SetUpStatuses) {
    RunOutput missing = run_corvel({"nowhere", "out"}, dir_);
    // Status 3 is for a source that does not exist, and the message is matched exactly.
    EXPECT_EQ(missing.status, 3);
    EXPECT_EQ(missing.err, "Source directory does not exist: nowhere\n");
    // Nothing is created for a run that cannot start.
    EXPECT_FALSE(fs::exists(dir_ / "out"));
    // The export option changes nothing here: the missing source is still found before any
    // directory is made.
    RunOutput missing_rag = run_corvel({"nowhere", "out", "--export-rag-jsonl"}, dir_);
    EXPECT_EQ(missing_rag.status, 3);
    EXPECT_FALSE(fs::exists(dir_ / "out"));

    // A plain file named blocker stands where a directory is needed, so nothing below it can be
    // created.
    put("blocker", "a file where a directory should be");
    fs::create_directories(dir_ / "in");
    RunOutput blocked = run_corvel({"in", "blocker/out"}, dir_);
    // Status 4 is for a directory that cannot be created; only the start of the message is fixed,
    // because the system's reason follows it.
    EXPECT_EQ(blocked.status, 4);
    EXPECT_EQ(blocked.err.rfind("Failed to create output directory blocker/out: ", 0), 0u)
        << blocked.err;

    // Here the output path is the file itself, and the expected message names the export directory
    // below it, blocker/exports.
    RunOutput rag_blocked = run_corvel({"in", "blocker", "--export-rag-jsonl"}, dir_);
    EXPECT_EQ(rag_blocked.status, 4);
    EXPECT_EQ(rag_blocked.err.rfind("Failed to create export directory blocker/exports: ", 0), 0u)
        << rag_blocked.err;
}

TEST_F(Cli, NothingSupportedIsSuccess) {
    put("in/readme.dat", "x");
    RunOutput r = run_corvel({"in", "out"}, dir_);
    EXPECT_EQ(r.status, 0);
    // Finding no supported file still counts as success. The message lists the supported
    // extensions, and only the start of that list is checked.
    EXPECT_EQ(r.out.rfind("No supported files found in in (.zip, .7z,", 0), 0u) << r.out;
    // The file is listed as skipped, with the reason.
    const auto manifest = read_jsonl(dir_ / "out" / "hierarchy.manifest.jsonl");
    // The manifest is still written, with the one .dat file as a skipped record.
    ASSERT_EQ(manifest.size(), 1u);
    EXPECT_EQ(manifest[0]["status"], "skipped");
}

TEST_F(Cli, BadFileFailsWithStatusOneAndRunGoesOn) {
    put("in/broken.msg", "this is not an Outlook message");
    // The byte 0xff makes this name invalid UTF-8.
    put(std::string("in/name-\xff.msg"), "neither is this");
    put("in/notes.dat", "skipped");
    RunOutput r = run_corvel({"in", "out"}, dir_);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed: in/broken.msg => "), std::string::npos) << r.err;
    // Names that are not valid UTF-8 are shown with replacement characters.
    EXPECT_NE(r.err.find("Failed: in/name-\uFFFD.msg => "), std::string::npos) << r.err;
    // Two files failed; notes.dat is skipped and not counted.
    EXPECT_NE(r.err.find("Completed with 2 failed files:\n"), std::string::npos);
    // The header counts only the two .msg files; the skipped .dat is not among the files to read.
    EXPECT_NE(r.err.find("Reading 2 files ("), std::string::npos) << r.err;
    // The rest of the header shows the defaults: one worker, OCR off and no indexing.
    EXPECT_NE(r.err.find(") from in into out; 1 worker, OCR off, no indexing\n"), std::string::npos)
        << r.err;
}

TEST_F(Cli, SummaryPointsAtTheReportAndMatchesItsJson) {
    put("in/notes.txt", "plain words");
    put("in/damaged.docx", "not a zip archive");     // read in part: a document, no text
    put("in/broken.msg", "not an Outlook message");  // failed
    RunOutput r = run_corvel({"in", "out", "--summary-json", "summary.json"}, dir_);
    // The failed .msg alone makes the status 1; the docx read in part does not.
    ASSERT_EQ(r.status, 1) << r.err;
    // The pointer to the report is the last line on screen.
    const std::string last = "See " + (fs::path("out") / "exceptions.jsonl").string() +
                             " for the 2 files read in part or not at all, with the reasons\n";
    ASSERT_GE(r.out.size(), last.size()) << r.out;
    // The last last.size() characters of standard output must be the pointer line.
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
    // Each of the two files read gives one document item, so 2 items are written.
    EXPECT_NE(r.out.find("Files: 2 read (1 in part), 1 failed, 0 skipped; 2 items written\n"),
              std::string::npos)
        << r.out;

    const nlohmann::json summary = nlohmann::json::parse(read_file(dir_ / "summary.json"));
    EXPECT_EQ(summary["status"], 1);
    EXPECT_EQ(summary["files"]["read"], 2);
    EXPECT_EQ(summary["files"]["partial"], 1);
    EXPECT_EQ(summary["files"]["failed"], 1);
    EXPECT_EQ(summary["items"], 2);
    EXPECT_EQ(summary["items_by_type"]["document"], 2);
    // Its counts are the outputs' own.
    EXPECT_EQ(summary["exceptions"], read_jsonl(dir_ / "out" / "exceptions.jsonl").size());
    // Bytes of the files read; a failed file reads nothing.
    EXPECT_EQ(summary["bytes"], 11 + 17);

    // Files the patterns leave out are counted as skipped, and listed.
    RunOutput again =
        run_corvel({"in", "out2", "--summary-json", "summary2.json", "--include", "*.txt"}, dir_);
    ASSERT_EQ(again.status, 0) << again.err;
    const nlohmann::json second = nlohmann::json::parse(read_file(dir_ / "summary2.json"));
    EXPECT_EQ(second["files"]["read"], 1);
    EXPECT_EQ(second["files"]["skipped"], 2);
    EXPECT_EQ(second["exceptions"], 2);
    EXPECT_NE(again.out.find(" for the 2 files read in part or not at all, with the reasons\n"),
              std::string::npos)
        << again.out;

    // Only files the run read are left out of the report.
    RunOutput clean = run_corvel({"in/notes.txt", "out3", "--summary-json", "summary3.json"}, dir_);
    ASSERT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(nlohmann::json::parse(read_file(dir_ / "summary3.json"))["exceptions"], 0);
    EXPECT_EQ(clean.out.find("See "), std::string::npos) << clean.out;
}

// The names of the files a run read (top-level files, archives and the
// entries inside them), from its manifest.
std::set<std::string> files_read(const fs::path& out) {
    std::set<std::string> names;
    // A run that wrote no manifest read nothing, so the set is empty.
    if (!fs::exists(out / "hierarchy.manifest.jsonl")) return names;
    for (const auto& record : read_jsonl(out / "hierarchy.manifest.jsonl")) {
        const std::string kind = record["kind"];
        // Skipped records are dropped, so files left out by a pattern do not count as read.
        if (record["status"] == "skipped") continue;
        // rfind(prefix, 0) == 0 keeps only kinds that start with source_ or container_.
        if (kind.rfind("source_", 0) == 0 || kind.rfind("container_", 0) == 0) {
            names.insert(record["name"].get<std::string>());
        }
    }
    return names;
}

class Patterns : public ScratchTree {
protected:
    Patterns() : ScratchTree("patterns", Input::none) {}
    // Each test gets the same tree. It has top-level files with mixed-case names and folders under
    // in/, plus in/box.zip, packed from bundle/ outside in/ so that its files appear only inside
    // the archive.
    void SetUp() override {
        ScratchTree::SetUp();
        put("in/a.txt", "alpha");
        put("in/Notes/B.TXT", "bravo");
        put("in/Notes/deep/c.md", "charlie");
        put("in/tmp/d.txt", "delta");
        put("bundle/inner/e.txt", "echo");
        put("bundle/inner/f.md", "foxtrot");
        put("bundle/g.TXT", "golf");
        // The cd makes the archive entries relative (inner/e.txt, inner/f.md and g.TXT at the
        // root), and ../in/box.zip is resolved from bundle/.
        const std::string zip = "cd '" + (dir_ / "bundle").string() +
                                "' && bsdtar --format zip -cf ../in/box.zip inner g.TXT";
        // An ASSERT in SetUp stops the test if bsdtar is missing or fails.
        ASSERT_EQ(std::system(zip.c_str()), 0);
    }
};

TEST_F(Patterns, GlobsMatchThePathBelowTheInputAndInsideArchives) {
    using Names = std::set<std::string>;
    // The five top-level files (box.zip among them) and the three entries inside box.zip.
    const Names all = {"a.txt", "B.TXT", "c.md", "d.txt", "box.zip", "e.txt", "f.md", "g.TXT"};
    struct Case {
        std::vector<std::string> options;
        Names read;
    } cases[] = {
        {{}, all},
        // Extensions in any case; a name pattern at any depth, inside
        // archives too: an archive is opened, and only its matching entries
        // are read.
        {{"--include", "*.txt"}, {"a.txt", "B.TXT", "d.txt", "box.zip", "e.txt", "g.TXT"}},
        {{"--include=*.TXT"}, {"a.txt", "B.TXT", "d.txt", "box.zip", "e.txt", "g.TXT"}},
        {{"--exclude", "*.zip"}, {"a.txt", "B.TXT", "c.md", "d.txt"}},
        // `**` across folders; folder names keep their case.
        {{"--include", "Notes/**/*.md"}, {"c.md"}},
        {{"--include", "notes/**"}, {}},
        // A folder name takes everything below it, at any depth; paths start
        // below the input directory.
        {{"--exclude", "tmp"}, {"a.txt", "B.TXT", "c.md", "box.zip", "e.txt", "f.md", "g.TXT"}},
        {{"--include", "Notes"}, {"B.TXT", "c.md", "box.zip"}},
        {{"--include", "in/a.txt"}, {}},
        // Entries inside an archive: by their name, their folder inside the
        // archive, or their path through it.
        {{"--exclude", "*.md"}, {"a.txt", "B.TXT", "d.txt", "box.zip", "e.txt", "g.TXT"}},
        {{"--exclude", "inner"}, {"a.txt", "B.TXT", "c.md", "d.txt", "box.zip", "g.TXT"}},
        {{"--include", "*.txt", "--exclude", "inner/*"},
         {"a.txt", "B.TXT", "d.txt", "box.zip", "g.TXT"}},
        {{"--include", "*.zip"}, {"box.zip", "e.txt", "f.md", "g.TXT"}},
        {{"--include", "box.zip/inner/*.txt"}, {"box.zip", "e.txt"}},
        {{"--include", "*.md,a.*", "--exclude", "deep"}, {"a.txt", "box.zip", "f.md"}},
    };
    int run = 0;
    for (const Case& c : cases) {
        const std::string out = "out" + std::to_string(++run);
        std::vector<std::string> args = {"in", out};
        // The options from each case are added after the two positional arguments.
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunOutput r = run_corvel(args, dir_);
        std::string shown;
        // The options are joined into one string, so a failure message says which case failed.
        for (const auto& o : c.options) shown += o + " ";
        EXPECT_EQ(r.status, 0) << shown << r.err;
        EXPECT_EQ(files_read(dir_ / out), c.read) << shown << r.out << r.err;
        if (c.read.empty()) {
            EXPECT_NE(r.err.find("5 files were left out by --include/--exclude"), std::string::npos)
                << shown << r.err;
        }
    }
}

// Every path below `root`, for comparing a tree before and after a run.
std::set<std::string> tree_of(const fs::path& root) {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Paths are made relative to root so that two snapshots compare by name. Directories are
        // listed too, so a new empty folder also counts as a change.
        paths.insert(entry.path().lexically_relative(root).string());
    }
    return paths;
}

TEST_F(Patterns, DryRunListsWhatARunReadsAndWritesNothing) {
    // 21 bytes, left out by the skip exclusion. The two .bin files below are 9 bytes each (18 B)
    // and have no reader.
    put("in/skip/x.txt", "left out by a pattern");
    put("in/data.bin", "no reader");
    put("in/more.bin", "no reader");
    const std::vector<std::string> options = {"--exclude", "skip"};
    // The snapshot covers the whole scratch tree, so any file the dry run writes anywhere below it
    // is caught.
    const std::set<std::string> before = tree_of(dir_);

    std::vector<std::string> args = {"in", "out", "--dry-run"};
    args.insert(args.end(), options.begin(), options.end());
    RunOutput dry = run_corvel(args, dir_);
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(tree_of(dir_), before) << "a dry run wrote something";
    EXPECT_FALSE(fs::exists(dir_ / "out"));

    args = {"in", "out"};
    args.insert(args.end(), options.begin(), options.end());
    // A real run with the same options gives the expected numbers, so the dry run's listing is
    // checked against the manifest instead of written-out counts.
    RunOutput real = run_corvel(args, dir_);
    ASSERT_EQ(real.status, 0) << real.err;
    std::map<std::string, int> roots_by_ext;
    int roots = 0;
    for (const auto& record : read_jsonl(dir_ / "out" / "hierarchy.manifest.jsonl")) {
        // Only top-level records that were not skipped: a.txt, B.TXT, c.md, d.txt and box.zip,
        // which is the 5 expected below.
        if (record["relationship_type"] != "root" || record["status"] == "skipped") continue;
        ++roots;
        const std::string name = record["name"];
        // The extension is the text after the last dot, lowercased so B.TXT counts with .txt,
        // giving txt 3, md 1 and zip 1.
        std::string ext = name.substr(name.rfind('.') + 1);
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ++roots_by_ext[ext];
    }
    EXPECT_EQ(roots, 5);
    EXPECT_NE(dry.out.find("Would read " + std::to_string(roots) + " files ("), std::string::npos)
        << dry.out;
    for (const auto& [ext, count] : roots_by_ext) {
        // The singular form keeps a trailing space, so "1 file " cannot match the start of "1
        // files".
        const std::string files = std::to_string(count) + (count == 1 ? " file " : " files");
        const std::size_t at = dry.out.find("  ." + ext + " ");
        ASSERT_NE(at, std::string::npos) << ext << "\n" << dry.out;
        // The text from "  .ext " up to the end of its line, so the count is looked for only on
        // that extension's line.
        const std::string line = dry.out.substr(at, dry.out.find('\n', at) - at);
        EXPECT_NE(line.find(files), std::string::npos) << line;
    }
    EXPECT_NE(dry.out.find("1 file (21 B) by --include/--exclude, e.g. in/skip/x.txt"),
              std::string::npos)
        << dry.out;
    EXPECT_NE(dry.out.find("2 files (18 B) of types no reader handles: .bin 2"), std::string::npos)
        << dry.out;

    // A missing input is reported as by a run, and creates nothing.
    RunOutput missing = run_corvel({"nowhere", "out2", "--dry-run"}, dir_);
    // A missing input gives status 3 in a dry run as well, and out2 is never made.
    EXPECT_EQ(missing.status, 3);
    EXPECT_FALSE(fs::exists(dir_ / "out2"));
}

}  // namespace
}  // namespace corvel::e2e
