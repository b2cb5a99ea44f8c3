// The recursive walk: every readable file is visited and a directory that
// cannot be opened is reported and skipped without ending the walk.
#include "base/walk.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace corvel {
namespace {

namespace fs = std::filesystem;

class Walk : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(CORVEL_TEST_TMP) / ("walk-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    void touch(const fs::path& rel) {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << "x";
    }
    std::vector<std::string> walk(std::vector<std::string>* unreadable = nullptr) {
        std::vector<std::string> seen;
        walk_files(
            root_, [&](const fs::path& p) { seen.push_back(p.lexically_relative(root_).string()); },
            [&](const fs::path& dir, const std::error_code& ec) {
                ASSERT_TRUE(ec);
                if (unreadable) unreadable->push_back(dir.lexically_relative(root_).string());
            });
        std::sort(seen.begin(), seen.end());
        return seen;
    }
    fs::path root_;
};

TEST_F(Walk, VisitsFilesAndLinksToFilesButNotDirectoryLinks) {
    touch("a.txt");
    touch("sub/deeper/b.txt");
    fs::create_symlink(root_ / "a.txt", root_ / "link.txt");
    fs::create_directory_symlink(root_ / "sub", root_ / "loop");
    EXPECT_EQ(walk(), (std::vector<std::string>{"a.txt", "link.txt", "sub/deeper/b.txt"}));
}

TEST_F(Walk, PlainFileRootIsTheOnlyCandidate) {
    touch("only.pdf");
    std::vector<std::string> seen;
    walk_files(root_ / "only.pdf", [&](const fs::path& p) { seen.push_back(p.filename()); });
    EXPECT_EQ(seen, std::vector<std::string>{"only.pdf"});
}

// Running out of descriptors deep in a tree is the common way a directory
// becomes unopenable (permissions do not stop the super-user who runs the
// tests): the walk must report that directory and still list the rest. With
// room for two open directories, the first sub-directory entered below a
// level-one directory that still has entries to list cannot be opened.
TEST_F(Walk, DirectoryThatCannotBeOpenedIsReportedAndSkipped) {
    std::vector<std::string> all = {"top.txt"};
    for (const char* one : {"a", "b", "c"}) {
        all.push_back(std::string(one) + "/n.txt");
        for (const char* two : {"d", "e", "f"}) {
            all.push_back(std::string(one) + "/" + two + "/g.txt");
        }
    }
    for (const std::string& file : all) touch(file);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<std::string> unreadable;
    std::vector<std::string> seen = walk(&unreadable);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    ASSERT_FALSE(unreadable.empty());
    for (const std::string& dir : unreadable) EXPECT_EQ(dir.size(), 3u) << dir;  // "x/y"
    // Every file is listed unless it lies in a reported directory, and the
    // walk went on after each report (all level-one files are there).
    for (const std::string& file : all) {
        const bool listed = std::find(seen.begin(), seen.end(), file) != seen.end();
        const bool hidden =
            std::find(unreadable.begin(), unreadable.end(), file.substr(0, 3)) != unreadable.end();
        EXPECT_NE(listed, hidden) << file;
    }
    for (const char* file : {"top.txt", "a/n.txt", "b/n.txt", "c/n.txt"}) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), file), seen.end()) << file;
    }
}

}  // namespace
}  // namespace corvel
