#include "base/posix_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

namespace corvel {
namespace {

namespace fs = std::filesystem;

TEST(PosixFile, OnlyRegularFilesOpenAndNothingWaits) {
    const fs::path dir = fs::temp_directory_path() / ("corvel-posix-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "file") << "12345";
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
    fs::create_symlink(dir / "file", dir / "link");

    struct Case {
        const char* name;
        std::string error;  // empty: opens
    } cases[] = {
        {"file", ""},
        {"link", ""},  // links are followed, as discovery does
        {"folder", "Is a directory"},
        {"fifo", kNotRegularFile},
        {"missing", "No such file or directory"},
    };
    for (const Case& c : cases) {
        auto opened = open_for_reading(dir / c.name);
        auto checked = check_readable(dir / c.name);
        if (c.error.empty()) {
            ASSERT_TRUE(opened) << c.name << ": " << opened.error();
            EXPECT_EQ(opened->size, 5u);
            EXPECT_TRUE(checked) << c.name;
        } else {
            ASSERT_FALSE(opened) << c.name;
            EXPECT_EQ(opened.error(), c.error);
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error(), "open error: " + c.error);
        }
    }
    fs::remove_all(dir);
}

// A replaced file is swapped whole: whoever still holds the old file reads
// it unchanged, the path reads the new bytes, and no temporary is left.
TEST(PosixFile, ReplaceFileSwapsWholeFiles) {
    const fs::path dir =
        fs::temp_directory_path() / ("corvel-replace-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "old") << "old bytes";
    fs::create_hard_link(dir / "old", dir / "held");
    fs::create_symlink(dir / "elsewhere", dir / "link");
    auto read = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    struct Case {
        const char* name;
        std::string error;  // empty: replaced
    } cases[] = {
        {"new", ""},
        {"old", ""},
        {"link", ""},  // the link itself is replaced, not what it names
        {"folder", "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status st = replace_file(dir / c.name, "new bytes");
        if (c.error.empty()) {
            ASSERT_TRUE(st) << st.error();
            EXPECT_EQ(read(dir / c.name), "new bytes");
            EXPECT_FALSE(fs::is_symlink(dir / c.name));
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error(), c.error);
            EXPECT_TRUE(fs::is_directory(dir / c.name));
        }
    }
    EXPECT_EQ(read(dir / "held"), "old bytes");
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder", "held", "link", "new", "old"}));
    fs::remove_all(dir);
}

TEST(PosixFile, MakeDirectoriesLikeMkdirP) {
    const fs::path dir = fs::temp_directory_path() / ("corvel-mkdir-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "exists");
    std::ofstream(dir / "file") << "x";

    struct Case {
        std::string rel;
        std::string error;  // empty: the directory is there afterwards
    } cases[] = {
        {"new", ""},
        {"a/b/c/d", ""},              // missing parents are made
        {"exists", ""},               // already there
        {"exists/e/", ""},            // a trailing separator
        {"a/b/../b2", ""},            // the parent exists by then
        {"file", "Not a directory"},  // a file in the way
        {"file/under", "Not a directory"},
    };
    for (const Case& c : cases) {
        const Status made = make_directories(dir / c.rel);
        if (c.error.empty()) {
            EXPECT_TRUE(made) << c.rel << ": " << made.error();
            EXPECT_TRUE(fs::is_directory(dir / c.rel)) << c.rel;
        } else {
            ASSERT_FALSE(made) << c.rel;
            EXPECT_EQ(made.error(), c.error) << c.rel;
        }
    }
    EXPECT_TRUE(fs::is_regular_file(dir / "file"));
    fs::remove_all(dir);
}

// A new file is made in place; one already there is replaced; a write that
// fails (here: over the file size limit) leaves no file behind.
TEST(PosixFile, WriteNewFileLeavesWholeFilesOnly) {
    const fs::path dir = fs::temp_directory_path() / ("corvel-new-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "taken");
    auto read = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    ASSERT_TRUE(write_new_file(dir / "a.json", "first"));
    EXPECT_EQ(read(dir / "a.json"), "first");
    ASSERT_TRUE(write_new_file(dir / "a.json", "second, longer"));
    EXPECT_EQ(read(dir / "a.json"), "second, longer");
    bool write_failed = true;
    EXPECT_FALSE(write_new_file(dir / "taken", "x", &write_failed));
    EXPECT_FALSE(write_failed);  // the name could not be taken; nothing was written

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The limit stays with this child process.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        bool failed = false;
        const Status st = write_new_file(dir / "big.json", "more than four bytes", &failed);
        ::_exit(!st && failed && !fs::exists(dir / "big.json") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.json", "taken"}));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace corvel
