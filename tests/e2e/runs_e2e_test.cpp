// Whole runs of the binary over a mixed tree of real files: many parallel
// runs agree with each other and none of them crashes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mixed_tree.h"
#include "run_binary.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;

class Runs : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("corvel-runs-" + std::to_string(::getpid())) /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "in");
        with_corpus_ = make_mixed_tree(dir_ / "in");
    }
    void TearDown() override { fs::remove_all(dir_.parent_path()); }
    fs::path dir_;
    bool with_corpus_ = false;
};

// Library start-up races show up as a crash or a changed manifest in a
// fraction of parallel runs; a dozen runs over every reader catch them.
TEST_F(Runs, ParallelRunsAgreeAndNeverCrash) {
    constexpr int kRuns = 12;
    std::vector<std::string> first;
    int first_status = -1;
    for (int run = 0; run < kRuns; ++run) {
        // The same output path each time: it appears in the lines.
        const std::string out = "out";
        RunOutput r = run_corvel({"in", out, "--parallel", "4"}, dir_);
        ASSERT_LT(r.status, 128) << "run " << run << " died:\n" << r.err;
        std::vector<std::string> manifest = sorted_manifest(dir_ / out);
        if (run == 0) {
            first = manifest;
            first_status = r.status;
            // Every family of the tree reached the manifest.
            EXPECT_GE(first.size(), with_corpus_ ? 40u : 15u);
        } else {
            EXPECT_EQ(r.status, first_status) << r.err;
            EXPECT_EQ(manifest, first) << "run " << run << " differs";
        }
        fs::remove_all(dir_ / out);
    }
}

}  // namespace
}  // namespace corvel::e2e
