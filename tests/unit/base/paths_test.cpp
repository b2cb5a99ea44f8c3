/*
 * Tests the helpers that turn input paths into display strings and output locations, and the
 * temporary-directory lifecycle. Directories from create_container_temp_dir live under the root
 * given to set_temp_root. A TempDirRegistry holds each under a key with a release count, and
 * deletes it, or hands it to a DirRemover, when the count runs out. The fixture gives each test
 * its own root and clears it afterwards.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "base/tempdir.h"

namespace corvel {
namespace {

TEST(Paths, DisplayPath) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a/./b", "a/b"},
        {"a/././b", "a/b"},  // two occurrences sharing a slash collapse too
        {"a\\.\\.\\b", "a\\b"},
        {"dir/.", "dir"},
        {"/.", ""},
        {"plain/path.txt", "plain/path.txt"},
        {std::string("bad\xff") + "name", "bad\uFFFDname"},
    };
    // "." components drop for either separator, a trailing "/." takes its slash with it, and a
    // byte that is not UTF-8 shows as U+FFFD.
    for (const auto& c : cases) EXPECT_EQ(display_path(c.in), c.out) << c.in;
}

TEST(Paths, OutputRelPathAndSubdir) {
    // Backslashes become slashes, and empty components from leading, doubled or trailing
    // separators are dropped.
    EXPECT_EQ(output_rel_path("\\\\Sub\\Dir\\file.pdf"), "Sub/Dir/file.pdf");
    EXPECT_EQ(output_rel_path("//a/b//"), "a/b");
    EXPECT_EQ(output_subdir("Sub\\Report.PDF"), std::filesystem::path("Sub/Report"));
    EXPECT_EQ(output_subdir(".profile"), std::filesystem::path(".profile"));
    // Only the last extension is removed; a leading-dot name keeps its whole name.
    EXPECT_EQ(output_subdir("x.tar.gz"), std::filesystem::path("x.tar"));
    // Components that would climb out of the output root are made harmless.
    EXPECT_EQ(output_subdir("../../etc/passwd.pdf"), std::filesystem::path("__/__/etc/passwd"));
    // Like "..", which becomes "__", a "." component becomes "_".
    EXPECT_EQ(output_subdir("a/./b.pdf"), std::filesystem::path("a/_/b"));
}

TEST(Paths, SanitizeFileName) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"report (final).pdf", "report (final).pdf"},
        {"#$%&!", "#$%&!"},
        {"<>:\"|?*", "_______"},
        {"", "attachment"},
        {"   ", "attachment"},
        // Letters, digits and marks of every script stay as they are.
        {"D\u00e9but du fichier de donn\u00e9es Outlook",
         "D\u00e9but du fichier de donn\u00e9es Outlook"},
        {"\u041e\u0442\u0447\u0451\u0442 \u0968\u0966\u0968\u096a.xlsx",
         "\u041e\u0442\u0447\u0451\u0442 \u0968\u0966\u0968\u096a.xlsx"},
        {"\u5831\u544a\u66f8.doc", "\u5831\u544a\u66f8.doc"},
        {"e\u0301t\u00e9.doc", "e\u0301t\u00e9.doc"},
        // Separators, controls, invisible formatting and bytes that are not
        // UTF-8: one underscore per character.
        {"a\tb\nc\x7f", "a_b_c_"},
        {"invoice\u202Efdp.exe", "invoice_fdp.exe"},
        {"x\u2028y", "x_y"},
        {"bad\xff\xfe.txt", "bad__.txt"},
        {"  padded.txt  ", "padded.txt"},
        {"../evil", ".._evil"},
        {"..\\evil", ".._evil"},
    };
    // Each of the seven characters <>:"|?* becomes an underscore, and so does each invalid byte:
    // two bad bytes give two underscores. Empty or blank names fall back to "attachment". In
    // "../evil" only the separator is replaced; the dots are harmless once no separator remains.
    for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(Paths, AttachmentFolderName) {
    EXPECT_EQ(attachment_folder_name("report.pdf", 1), "report");
    EXPECT_EQ(attachment_folder_name(".profile", 1), ".profile");
    // "." and ".." fall back to a numbered name padded to four digits; a wider number keeps all
    // its digits.
    EXPECT_EQ(attachment_folder_name("..", 3), "attachment_0003");
    EXPECT_EQ(attachment_folder_name(".", 12345), "attachment_12345");
    EXPECT_EQ(attachment_folder_name(".pdf", 2), ".pdf");
    EXPECT_EQ(attachment_folder_name("   .pdf", 2), ".pdf");
    std::string longname(150, 'a');
    EXPECT_EQ(attachment_folder_name(longname + ".pdf", 1), std::string(100, 'a'));
    // The first 100 characters are 99 a's and a space; trimming the trailing space leaves 99 a's.
    EXPECT_EQ(attachment_folder_name(std::string(99, 'a') + " b.pdf", 1), std::string(99, 'a'));
    // A hundred characters of a script written with three bytes each still
    // make a name the file system takes.
    std::string cjk;
    for (int i = 0; i < 150; ++i) cjk += "\u66f8";
    // 150 three-byte characters cut to 100 are still 300 bytes, so the name must be shortened
    // further to fit 255 bytes.
    const std::string folder = attachment_folder_name(cjk + ".pdf", 1);
    EXPECT_LE(folder.size(), 255u);
    EXPECT_EQ(folder.substr(0, 30), cjk.substr(0, 30));
}

TEST(Paths, LowerExtension) {
    EXPECT_EQ(lower_extension("dir/REPORT.DOCX"), "docx");
    EXPECT_EQ(lower_extension("dir/.profile"), "");
    EXPECT_EQ(lower_extension("noext"), "");
    EXPECT_EQ(lower_extension("a.tar.GZ"), "gz");
    // An extension that is not valid UTF-8 gives an empty result.
    EXPECT_EQ(lower_extension(std::string("x.p\xff")), "");
}

class TempDirs : public ::testing::Test {
protected:
    void SetUp() override {
        // A root per test name, emptied first, keeps tests from seeing each other's leftovers.
        root_ = std::filesystem::path(CORVEL_TEST_TMP) /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(root_);
        set_temp_root(root_);
    }
    // Clearing the root keeps later tests from creating directories here.
    void TearDown() override { set_temp_root({}); }
    std::filesystem::path root_;
};

TEST_F(TempDirs, ContainerDirsLiveUntilTheLastRelease) {
    auto dir = create_container_temp_dir();
    ASSERT_TRUE(dir) << dir.error();
    const std::filesystem::path path = dir->path();
    EXPECT_EQ(path.parent_path(), root_);
    EXPECT_EQ(path.filename().native().substr(0, 7), "corvel-");
    // "corvel-" plus six more characters.
    EXPECT_EQ(path.filename().native().size(), 13u);
    std::ofstream(path / "a.txt") << "x";

    TempDirRegistry registry;
    const auto key = registry.next_key();
    EXPECT_EQ(key, 1u);
    // A count of 2 means the directory survives the first release and is deleted on the second.
    registry.register_dir(key, 2, std::move(dir).value());
    registry.release(key, false);
    EXPECT_TRUE(std::filesystem::exists(path));
    registry.release(key, false);
    EXPECT_FALSE(std::filesystem::exists(path));
    registry.release(key, false);                 // unknown keys are ignored
    EXPECT_TRUE(std::filesystem::exists(root_));  // the root itself stays
}

// With a remover, the last release hands the directory over; everything
// handed over is gone once the remover is.
TEST_F(TempDirs, ARemoverDeletesWhatTheRegistryReleases) {
    std::vector<std::filesystem::path> paths;
    {
        DirRemover remover;
        TempDirRegistry registry(&remover);
        for (int i = 0; i < 20; ++i) {
            auto dir = create_container_temp_dir();
            ASSERT_TRUE(dir) << dir.error();
            paths.push_back(dir->path());
            std::filesystem::create_directories(dir->path() / "nested");
            std::ofstream(dir->path() / "nested" / "a.txt") << std::string(100000, 'x');
            const auto key = registry.next_key();
            registry.register_dir(key, 2, std::move(dir).value());
            registry.release(key, false);
            EXPECT_TRUE(std::filesystem::exists(paths.back()));
            registry.release(key, false);
        }
        remover.remove(TempDir());  // an empty one is nothing to delete
    }
    // Checked after the scope: destroying the remover has finished every deletion handed to it.
    for (const auto& path : paths) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    EXPECT_TRUE(std::filesystem::exists(root_));
}

TEST_F(TempDirs, ReRegisteringAKeyDeletesTheOldDirectory) {
    auto a = create_container_temp_dir();
    auto b = create_container_temp_dir();
    ASSERT_TRUE(a && b);
    const auto old_path = a->path();
    TempDirRegistry registry;
    registry.register_dir(5, 1, std::move(a).value());
    // Registering a key again deletes the directory it held, without any release.
    registry.register_dir(5, 1, std::move(b).value());
    EXPECT_FALSE(std::filesystem::exists(old_path));
}

TEST_F(TempDirs, UniqueDirsNeverCollide) {
    std::filesystem::create_directories(root_);
    std::set<std::string> names;
    for (int i = 0; i < 200; ++i) {
        // One character from 62 allows only 62 names, so the loop must end with this error after
        // exactly 62 successes.
        auto d = create_unique_dir(root_, "p-", 1, ".s");  // only 62 names exist
        if (!d) {
            EXPECT_EQ(d.error(), "too many temporary files exist");
            break;
        }
        EXPECT_TRUE(names.insert(d->filename()).second);
    }
    EXPECT_EQ(names.size(), 62u);
}

}  // namespace
}  // namespace corvel
