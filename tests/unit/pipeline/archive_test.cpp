// Archive expansion on its own: entry names, limits, formats, links and
// bombs, timeouts.
#include "pipeline/archive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

#include "pipeline/formats.h"
#include "zip_writer.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using testing::shell;
using testing::write_zip;

// Each test gets base_ under CORVEL_TEST_TMP/archives/<test name>, removed and recreated in SetUp
// so files left by an earlier run cannot satisfy an exists check.
class Archives : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::path(CORVEL_TEST_TMP) / "archives" /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(base_);
        fs::create_directories(base_);
    }
    fs::path base_;
};

// Below 1024 the exact byte count is printed; above it, two decimals in binary units: 1536 / 1024
// = 1.50 KiB, 20000000000 / 2^30 ≈ 18.63 GiB, and 2^50 stays in TiB as 1024.00.
TEST(ReadableSize, Units) {
    EXPECT_EQ(readable_size(0), "0 B");
    EXPECT_EQ(readable_size(1023), "1023 B");
    EXPECT_EQ(readable_size(1024), "1.00 KiB");
    EXPECT_EQ(readable_size(1536), "1.50 KiB");
    EXPECT_EQ(readable_size(20000000000ULL), "18.63 GiB");
    EXPECT_EQ(readable_size(1ULL << 50), "1024.00 TiB");
}

// Climbing, absolute and drive-letter names are kept but rebased under dest: "../../escape.pdf"
// becomes dest/escape.pdf and "/abs/root.pdf" becomes dest/abs/root.pdf. The last two checks show
// that nothing landed above dest.
TEST_F(Archives, ClimbingEntryNamesStayInside) {
    const fs::path zip = base_ / "evil.zip";
    write_zip(zip, {{"../../escape.pdf", "a"},
                    {"/abs/root.pdf", "b"},
                    {"C:/drive.pdf", "c"},
                    {"ok/./fine.pdf", "d"},
                    {"dir/", ""}});
    const fs::path dest = base_ / "dest";
    fs::create_directories(dest);
    ASSERT_TRUE(extract_archive(zip, dest, 1000));
    EXPECT_TRUE(fs::exists(dest / "escape.pdf"));
    EXPECT_TRUE(fs::exists(dest / "abs" / "root.pdf"));
    EXPECT_TRUE(fs::exists(dest / "drive.pdf"));
    EXPECT_TRUE(fs::exists(dest / "ok" / "fine.pdf"));
    // An entry name ending in '/' becomes a directory, not a file.
    EXPECT_TRUE(fs::is_directory(dest / "dir"));
    EXPECT_FALSE(fs::exists(base_ / "escape.pdf"));
    EXPECT_FALSE(fs::exists(base_.parent_path() / "escape.pdf"));
}

// Open failures and parse failures are told apart by their message prefix and by error_kind.
TEST_F(Archives, Errors) {
    const fs::path dest = base_ / "dest";
    fs::create_directories(dest);
    auto missing = extract_archive(base_ / "nope.zip", dest, 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("zip open error: ", 0), 0u);
    // A text file named .zip opens but fails to parse, which is classed as corrupt.
    std::ofstream(base_ / "junk.zip") << "this is not a zip archive at all";
    auto junk = extract_archive(base_ / "junk.zip", dest, 10);
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().rfind("zip parse error: ", 0), 0u) << junk.error();

    // Two 600-byte entries expand to 1200 bytes, over the 1000 limit; the message gives both the
    // readable size (1200 / 1024 ≈ 1.17 KiB) and the exact count.
    write_zip(base_ / "big.zip",
              {{"a.pdf", std::string(600, 'x')}, {"b.pdf", std::string(600, 'y')}});
    auto big = extract_archive(base_ / "big.zip", dest, 1000);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "zip expanded bytes 1.17 KiB (1200) exceeded max 1000 B (1000)");
    EXPECT_EQ(big.error_kind(), ErrorKind::limit);
    EXPECT_EQ(junk.error_kind(), ErrorKind::corrupt);
    // A total equal to the limit passes, so only a total above the limit fails.
    EXPECT_TRUE(extract_archive(base_ / "big.zip", dest, 1200));  // exactly the limit is fine
}

// The format comes from the name's suffix, matched without regard to case; tgz, tbz, tbz2 and txz
// are aliases, and a bare compressor suffix such as report.pdf.gz or ".gz" gives the single-file
// format.
TEST(ArchiveFormatName, FromTheFileName) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"a.zip", "zip"},        {"a.7z", "7z"},          {"a.tar", "tar"},
        {"a.tar.gz", "tar_gz"},  {"A.TGZ", "tar_gz"},     {"a.tar.bz2", "tar_bz2"},
        {"a.tbz2", "tar_bz2"},   {"a.tar.xz", "tar_xz"},  {"a.txz", "tar_xz"},
        {"report.pdf.gz", "gz"}, {"notes.md.bz2", "bz2"}, {"log.txt.xz", "xz"},
        {"a.tbz", "tar_bz2"},    {"B.Tar.Gz", "tar_gz"},  {".gz", "gz"},
    };
    for (const auto& [name, format] : cases) {
        EXPECT_EQ(archive_format_name(name), format) << name;
        // Only the compressed single files hold one file instead of entries.
        const std::string_view f = format;
        EXPECT_EQ(is_single_file_archive(f), f == "gz" || f == "bz2" || f == "xz") << name;
    }
}

// Archives are built by bsdtar, gzip, bzip2 and xz run inside src and written to base_ through
// "../". Each case unpacks into its own dest, so one case's output cannot satisfy another's check.
TEST_F(Archives, EveryFormatUnpacksItsDocument) {
    const fs::path src = base_ / "src";
    fs::create_directories(src / "sub");
    std::ofstream(src / "sub" / "doc.pdf") << "pdf words";
    struct Case {
        const char* archive;
        const char* command;
        const char* inner;  // relative path of the unpacked document
    };
    const std::vector<Case> cases = {
        {"a.7z", "bsdtar --format 7zip -cf ../a.7z sub", "sub/doc.pdf"},
        {"a.tar", "bsdtar -cf ../a.tar sub", "sub/doc.pdf"},
        {"a.tar.gz", "bsdtar -czf ../a.tar.gz sub", "sub/doc.pdf"},
        {"a.tgz", "bsdtar -czf ../a.tgz sub", "sub/doc.pdf"},
        {"a.tar.bz2", "bsdtar -cjf ../a.tar.bz2 sub", "sub/doc.pdf"},
        {"a.tar.xz", "bsdtar -cJf ../a.tar.xz sub", "sub/doc.pdf"},
        {"doc.pdf.gz", "gzip -c sub/doc.pdf > ../doc.pdf.gz", "doc.pdf"},
        {"doc.pdf.bz2", "bzip2 -c sub/doc.pdf > ../doc.pdf.bz2", "doc.pdf"},
        {"doc.pdf.xz", "xz -c sub/doc.pdf > ../doc.pdf.xz", "doc.pdf"},
    };
    for (const auto& c : cases) {
        // Stops the test when a tool fails, since the archive would then be missing.
        ASSERT_EQ(shell(src, c.command), 0) << c.command;
        const fs::path dest = base_ / (std::string("dest_") + c.archive);
        fs::create_directories(dest);
        auto st = extract_archive(base_ / c.archive, dest, 1000);
        ASSERT_TRUE(st) << c.archive << ": " << st.error();
        EXPECT_EQ(testing::read_bytes(dest / c.inner), "pdf words") << c.archive;
    }
}

TEST_F(Archives, LinksTraversalAndBombsInOtherFormats) {
    const fs::path src = base_ / "src";
    fs::create_directories(src);
    std::ofstream(src / "real.pdf") << "real";
    // The tar holds a symlink and a hard link beside a real file; neither link may be written out.
    fs::create_symlink("/etc/passwd", src / "link.pdf");
    fs::create_hard_link(src / "real.pdf", src / "hard.pdf");
    ASSERT_EQ(shell(src, "bsdtar -cf ../links.tar real.pdf link.pdf hard.pdf"), 0);
    // bsdtar's -s rewrites names, giving entries that climb out.
    ASSERT_EQ(shell(src, "bsdtar -P -czf ../climb.tar.gz -s ',^,../../,' real.pdf"), 0);
    // 3000 zero bytes compress to far fewer bytes, but they expand past the 1000-byte limit; only
    // the prefix and the tail of the message are fixed, not the expanded count.
    ASSERT_EQ(
        shell(src, "head -c 3000 /dev/zero > zeros.pdf && gzip -c zeros.pdf > ../zeros.pdf.gz"), 0);
    // Plain text with a .gz name is rejected as not being a gz stream.
    std::ofstream(base_ / "plain.pdf.gz") << "not compressed at all";

    const fs::path links = base_ / "links";
    fs::create_directories(links);
    ASSERT_TRUE(extract_archive(base_ / "links.tar", links, 1000));
    EXPECT_EQ(testing::read_bytes(links / "real.pdf"), "real");
    // symlink_status tests for the link itself without following it, so a link left behind would
    // be seen even if it dangled.
    EXPECT_FALSE(fs::exists(fs::symlink_status(links / "link.pdf")));
    EXPECT_FALSE(fs::exists(links / "hard.pdf"));

    const fs::path climb = base_ / "deep" / "climb";
    fs::create_directories(climb);
    ASSERT_TRUE(extract_archive(base_ / "climb.tar.gz", climb, 1000));
    EXPECT_TRUE(fs::exists(climb / "real.pdf"));
    EXPECT_FALSE(fs::exists(base_ / "real.pdf"));

    auto bomb = extract_archive(base_ / "zeros.pdf.gz", base_ / "deep", 1000);
    ASSERT_FALSE(bomb);
    EXPECT_EQ(bomb.error().rfind("gz expanded bytes ", 0), 0u) << bomb.error();
    EXPECT_NE(bomb.error().find("exceeded max 1000 B (1000)"), std::string::npos) << bomb.error();

    auto plain = extract_archive(base_ / "plain.pdf.gz", base_ / "deep", 1000);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "gz parse error: not a gz stream");
}

TEST_F(Archives, UnpackingStopsAtTheParseTimeout) {
    // 64 MiB of zeros in 64 KiB: far more than a millisecond's
    // work, and nothing else would stop it under a generous byte limit.
    ASSERT_EQ(shell(base_, "head -c 67108864 /dev/zero | gzip -1 > zeros.pdf.gz"), 0);
    const fs::path dest = base_ / "dest";
    fs::create_directories(dest);
    // Every byte limit is UINT64_MAX, so only the 1 ms timeout can end the run; 67108864 bytes is
    // 64 MiB.
    auto st = extract_archive(base_ / "zeros.pdf.gz", dest, UINT64_MAX, nullptr, UINT64_MAX,
                              nullptr, /*timeout_ms=*/1);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "parse timeout after 1ms");
    // Without a timeout the same file unpacks.
    EXPECT_TRUE(extract_archive(base_ / "zeros.pdf.gz", dest / "all", UINT64_MAX));
}

}  // namespace
}  // namespace corvel
