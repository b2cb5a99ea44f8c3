// The command line, set-up and exit statuses through the built binary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

const std::string kUsageTail =
    "\n\nMinimal usage: corvel <input_dir> <output_dir>\nUse -h for full help.\n";

TEST_F(Cli, UsageErrorsExitTwoAndCreateNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "Missing required parameters: <input_dir> <output_dir> [options]"},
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
        EXPECT_TRUE(fs::is_empty(dir_)) << "something was created";
    }
}

TEST_F(Cli, HelpAndVersion) {
    RunOutput help = run_corvel({"--help"}, dir_);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, help_text());
    RunOutput version = run_corvel({"in", "-V", "--bogus"}, dir_);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "corvel 1.0.1\n");
}

TEST_F(Cli, DotEnvFillsOnlyUnsetVariables) {
    put("in/a.dat", "x");
    put("work/.env", "# settings\nexport CORVEL_OCR_LANG=\"deu+eng\"\nELASTIC_INDEX=ignored\n");
    fs::create_directories(dir_ / "work" / "sub");
    put("in/x.msg", "not a message");
    // Found in an ancestor of the working directory.
    RunOutput r =
        run_corvel({(dir_ / "in").string(), (dir_ / "out").string()}, dir_ / "work" / "sub");
    EXPECT_NE(r.out.find(" ocr=off ocr_lang=deu+eng\n"), std::string::npos) << r.out << r.err;
    // A variable already set keeps its value.
    r = run_corvel({(dir_ / "in").string(), (dir_ / "out").string()}, dir_ / "work",
                   {{"CORVEL_OCR_LANG", "fra"}});
    EXPECT_NE(r.out.find(" ocr_lang=fra\n"), std::string::npos) << r.out;
}

TEST_F(Cli, SetUpStatuses) {
    RunOutput missing = run_corvel({"nowhere", "out"}, dir_);
    EXPECT_EQ(missing.status, 3);
    EXPECT_EQ(missing.err, "Source directory does not exist: nowhere\n");
    EXPECT_TRUE(fs::exists(dir_ / "out" / "hierarchy.manifest.jsonl"));

    put("blocker", "a file where a directory should be");
    fs::create_directories(dir_ / "in");
    RunOutput blocked = run_corvel({"in", "blocker/out"}, dir_);
    EXPECT_EQ(blocked.status, 4);
    EXPECT_EQ(blocked.err.rfind("Failed to create output directory blocker/out: ", 0), 0u)
        << blocked.err;

    RunOutput rag_blocked = run_corvel({"in", "blocker", "--export-rag-jsonl"}, dir_);
    EXPECT_EQ(rag_blocked.status, 4);
    EXPECT_EQ(rag_blocked.err.rfind("Failed to create export directory blocker/exports: ", 0), 0u)
        << rag_blocked.err;
}

TEST_F(Cli, NothingSupportedIsSuccess) {
    put("in/readme.dat", "x");
    RunOutput r = run_corvel({"in", "out"}, dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("No supported files found in in (.zip, .7z,", 0), 0u) << r.out;
    EXPECT_EQ(read_file(dir_ / "out" / "hierarchy.manifest.jsonl"), "");
}

TEST_F(Cli, BadFileFailsWithStatusOneAndRunGoesOn) {
    put("in/broken.msg", "this is not an Outlook message");
    put(std::string("in/name-\xff.msg"), "neither is this");
    put("in/notes.dat", "skipped");
    RunOutput r = run_corvel({"in", "out"}, dir_);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed: in/broken.msg => "), std::string::npos) << r.err;
    // Names that are not valid UTF-8 are shown with replacement characters.
    EXPECT_NE(r.err.find("Failed: in/name-\uFFFD.msg => "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Completed with 2 failed files:\n"), std::string::npos);
    EXPECT_NE(r.out.find("Starting ingest: source=in targets=2 workers=1"), std::string::npos);
}

}  // namespace
}  // namespace corvel::e2e
