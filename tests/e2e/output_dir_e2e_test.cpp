// One output directory holds one tree read with one set of options: a run
// into the output of another tree or other options, or into a directory no
// run wrote, stops before writing anything, and --overwrite starts afresh.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_binary.h"
#include "scratch_tree.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;

class OutputDir : public ScratchTree {
protected:
    OutputDir() : ScratchTree("output-dir") {}
    void SetUp() override {
        ScratchTree::SetUp();
        put("in/a.txt", "alpha text\n");
        put("other/b.txt", "beta text\n");
    }
    std::string manifest() { return read_file(dir_ / "out" / "hierarchy.manifest.jsonl"); }
};

TEST_F(OutputDir, AnotherRunsOutputIsRefusedUnlessOverwritten) {
    // The first run claims out for in with default options, so each refused case below meets a
    // directory that an earlier run owns.
    ASSERT_EQ(run_corvel({"in", "out"}, dir_).status, 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each case changes one thing from that first run: the input tree, an option, or a resume
    // whose options or input no longer match. The message is a fragment expected somewhere in
    // standard error.
    const std::vector<Case> refused = {
        {{"other", "out"}, "holds the output of another run (input: "},
        {{"in", "out", "--export-rag-jsonl"},
         "(--export-rag-jsonl: off then, on now): choose another directory, or add --overwrite"},
        {{"in", "out", "--resume", "--exclude", "*.txt"}, "Cannot resume into "},
        {{"other", "out", "--resume"}, "resume with that run's input and options"},
    };
    // The snapshot is taken once before the loop, so each comparison shows that no refused run
    // appended to or rewrote the manifest.
    const std::string before = manifest();
    for (const Case& c : refused) {
        RunOutput r = run_corvel(c.args, dir_);
        // Exit status 3 marks a refused output directory, apart from status 2 for flags that
        // conflict, checked below.
        EXPECT_EQ(r.status, 3) << c.args[0] << " " << c.args.back();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(manifest(), before) << "a refused run wrote " << c.args.back();
    }

    // The same tree and options again, a resume with more workers, and a
    // fresh start of another tree with --overwrite are taken.
    EXPECT_EQ(run_corvel({"in", "out"}, dir_).status, 0);
    EXPECT_EQ(run_corvel({"in", "out", "--resume", "--parallel", "2"}, dir_).status, 0);
    // With --overwrite the old output is cleared first: afterwards the manifest names only b.txt,
    // and the folder a left by the earlier runs is gone.
    RunOutput replaced = run_corvel({"other", "out", "--overwrite"}, dir_);
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_NE(manifest().find("b.txt"), std::string::npos);
    EXPECT_EQ(manifest().find("a.txt"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "out" / "a"));
}

TEST_F(OutputDir, ADirectoryNoRunWroteIsNeverTouched) {
    // One file no run wrote makes out foreign, and all three modes are refused, --overwrite and
    // --resume included.
    put("out/notes.md", "mine\n");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"in", "out"}, {"in", "out", "--overwrite"}, {"in", "out", "--resume"}}) {
        RunOutput r = run_corvel(args, dir_);
        EXPECT_EQ(r.status, 3) << args.back();
        EXPECT_NE(r.err.find("holds no run's output"), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(dir_ / "out" / "notes.md"), "mine\n");
    EXPECT_FALSE(fs::exists(dir_ / "out" / "hierarchy.manifest.jsonl"));
}

TEST_F(OutputDir, OverwriteNeverDeletesTheInput) {
    ASSERT_EQ(run_corvel({"in", "out"}, dir_).status, 0);
    put("out/kept/c.txt", "gamma text\n");
    // The input lies inside out, so clearing out would remove it; the run must stop before
    // deleting anything.
    RunOutput r = run_corvel({"out/kept", "out", "--overwrite"}, dir_);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("would delete the input"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir_ / "out" / "kept" / "c.txt"));

    // Combining the two flags is rejected with status 2, not 3.
    RunOutput both = run_corvel({"in", "out", "--overwrite", "--resume"}, dir_);
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("--resume and --overwrite cannot be used together"), std::string::npos);
}

}  // namespace
}  // namespace corvel::e2e
