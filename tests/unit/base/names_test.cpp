// Names made safe for the file system and the terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/console.h"
#include "base/paths.h"
#include "base/posix_file.h"
#include "base/tempdir.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;

// A fitted name is at most 255 bytes, keeps a short extension, carries a '~' and can still be
// created on disk.
TEST(FitFileName, LongNamesFitAndStayApart) {
    const std::string stem(300, 'a');
    struct Case {
        std::string name;
        std::string kept_suffix;
    } cases[] = {
        {stem + ".docx", ".docx"},
        {stem, ""},
        // An "extension" too long to be one is cut with the rest.
        {stem + "." + std::string(40, 'x'), ""},
        // Three-byte characters are never split.
        {std::string(120, 'x') +
             [] {
                 std::string s;
                 // 100 three-byte characters: the name is 120 + 300 + 4 = 424 bytes, and a cut by
                 // bytes could split one.
                 for (int i = 0; i < 100; ++i) s += "\u65e5";
                 return s;
             }() +
             ".pdf",
         ".pdf"},
    };
    for (const Case& c : cases) {
        const std::string fitted = fit_file_name(c.name);
        EXPECT_LE(fitted.size(), 255u) << c.name;
        EXPECT_TRUE(fitted.ends_with(c.kept_suffix)) << fitted;
        EXPECT_NE(fitted.find('~'), std::string::npos) << fitted;
        // Still valid UTF-8: a file of that name can be created.
        const fs::path dir =
            fs::temp_directory_path() / ("corvel-fit-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        EXPECT_TRUE(write_whole_file(dir / fitted, {}, true)) << fitted;
        fs::remove_all(dir);
    }
    // Names equal in their first 300 bytes must still fit to different names.
    EXPECT_NE(fit_file_name(stem + "1.docx"), fit_file_name(stem + "2.docx"));
    EXPECT_EQ(fit_file_name("short.docx"), "short.docx");
    // Exactly 255 bytes is kept: the limit is inclusive.
    EXPECT_EQ(fit_file_name(std::string(255, 'b')), std::string(255, 'b'));
}

TEST(NumberedName, CounterGoesBeforeTheLastExtension) {
    struct Case {
        const char* name;
        std::uint64_t k;
        const char* expected;
    } cases[] = {
        {"a.txt", 1, "a_1.txt"},
        {"x.tar.gz", 2, "x.tar_2.gz"},
        {".profile", 1, ".profile_1"},
        {"plain", 3, "plain_3"},
    };
    // Only the last extension follows the counter, and a leading dot starts none, so ".profile"
    // gets "_1" at the end.
    for (const Case& c : cases) EXPECT_EQ(numbered_name(c.name, c.k), c.expected) << c.name;
}

TEST(EscapeControls, ControlsAreShownNotObeyed) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"in/\x1b[31mred.zip", "in/\\x1b[31mred.zip"},
        {"bell\a and cr\r", "bell\\x07 and cr\\x0d"},
        {"del\x7f", "del\\x7f"},
        {"csi \xc2\x9b"
         "2J",
         "csi \\u009b2J"},
        // Lines of a block and tabs stay; ordinary UTF-8 is untouched.
        {"one\n\ttwo \xc3\xbc \xe6\x97\xa5", "one\n\ttwo \xc3\xbc \xe6\x97\xa5"},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_controls(c.in), c.out);
}

TEST(PrivateScratch, DirectoriesAndFilesAreOwnerOnlyWhateverTheUmask) {
    // With the umask cleared, only the code's own modes can keep group and other bits off.
    const mode_t old = ::umask(0);
    const fs::path root = fs::temp_directory_path() / ("corvel-perm-" + std::to_string(::getpid()));
    fs::create_directories(root);
    auto dir = create_unique_dir(root, "scratch-", 6, "");
    ASSERT_TRUE(dir) << dir.error();
    auto file = create_for_writing(*dir / "entry.docx", true, kPrivateFileMode);
    ASSERT_TRUE(file) << file.error();
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    // Only permission bits are compared: 0700 for the directory, 0600 for the file.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((*dir / "entry.docx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    fs::remove_all(root);
}

}  // namespace
}  // namespace corvel
