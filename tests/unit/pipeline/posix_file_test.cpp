/*
 * Checks that open_for_reading and check_readable accept only regular files, following symlinks.
 * Both report the same reason on failure, with check_readable adding "open error: " in front. A
 * FIFO with no writer must be refused without blocking.
 */
#include "base/posix_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace corvel {
namespace {

namespace fs = std::filesystem;

TEST(PosixFile, OnlyRegularFilesOpenAndNothingWaits) {
    // The folder is named by process id, so runs side by side never share it.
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
            // "12345" is 5 bytes, including when it is read through the link.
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

}  // namespace
}  // namespace corvel
