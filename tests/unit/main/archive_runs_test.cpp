// Archives through the driver: what is queued, counted, written and
// cleaned up.
#include <gtest/gtest.h>

#include <fstream>

#include "base/paths.h"
#include "main/driver.h"
#include "pipeline/archive.h"
#include "zip_writer.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using testing::shell;
using testing::write_zip;

// Stands in for the real parser: each work item becomes one document record whose subject is the
// file name and whose body is the file's raw bytes, so a test sees which entries reached parsing
// without depending on any format reader.
ParseResult echo_reader(const WorkItem& item, const ParseContext&) {
    ItemRecord r;
    r.item_type = "document";
    r.subject = path_text(item.path.filename());
    r.body = testing::read_bytes(item.path);
    return std::vector<ItemRecord>{r};
}

// Fixture that gives each test its own input and output folders under the test temp root and runs
// the driver with stdout and stderr captured.
class Archives : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is named after the running test, so tests never share files; removing it
        // first drops leftovers from an earlier run before the input folder is made again.
        base_ = fs::path(CORVEL_TEST_TMP) / "archives" /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(base_);
        fs::create_directories(base_ / "in");
        // Only the input folder is created here; the output folder is left for the run itself to
        // make.
        config_.input_dir = (base_ / "in").string();
        config_.output_dir = (base_ / "out").string();
    }
    // Runs the driver with echo_reader and a silent progress sink and returns its exit status;
    // both streams are kept in out_ and err_ so tests can check the messages.
    int run_capturing() {
        SilentProgress progress;
        DriverHooks hooks;
        hooks.parse = &echo_reader;
        hooks.progress = &progress;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int status = run(config_, hooks);
        out_ = ::testing::internal::GetCapturedStdout();
        err_ = ::testing::internal::GetCapturedStderr();
        return status;
    }
    // Returns the "Traversal: " summary line from captured stdout without its newline, or an empty
    // string when no such line was printed, which makes any comparison on it fail with a visible
    // value.
    std::string traversal() const {
        auto p = out_.find("Traversal: ");
        return p == std::string::npos ? "" : out_.substr(p, out_.find('\n', p) - p);
    }
    fs::path base_;
    RunConfig config_;
    std::string out_, err_;
};

// Four supported entries hold the bytes "same" three times and "other" once, and readme.dat is not
// queued; one of the two equal entries inside a.zip is dropped, giving zip_child_tasks=3 and
// deduped=1.
TEST_F(Archives, DuplicatesAreQueuedOnceAndTempDirIsCleaned) {
    write_zip(
        base_ / "in" / "a.zip",
        {{"x.pdf", "same"}, {"sub/y.pdf", "same"}, {"z.pdf", "other"}, {"readme.dat", "ignored"}});
    write_zip(base_ / "in" / "b.zip", {{"x.pdf", "same"}});
    EXPECT_EQ(run_capturing(), 0) << err_;
    EXPECT_EQ(
        traversal(),
        "Traversal: attachment_tasks=0 zip_child_tasks=3 skipped_depth=0 skipped_attachment_size=0 "
        "skipped_expanded_limit=0 deduped=1");
    // Which of the two equal entries survives depends on the walk order.
    EXPECT_NE(fs::exists(base_ / "out" / "a" / "x" / "item_0001" / "item.json"),
              fs::exists(base_ / "out" / "a" / "sub" / "y" / "item_0001" / "item.json"));
    // The equal entry in b.zip still gets its own output, so that copy is not among the ones
    // removed.
    EXPECT_TRUE(fs::exists(base_ / "out" / "b" / "x" / "item_0001" / "item.json"));
    // Nothing is left of the scratch space, not even its folder.
    EXPECT_FALSE(fs::exists(base_ / "out" / "temp"));
    // The manifest is JSON lines; the archive itself is recorded as a container, and its entries
    // as archive_entry children at depth 1.
    std::string manifest = testing::read_bytes(base_ / "out" / "hierarchy.manifest.jsonl");
    EXPECT_NE(manifest.find("\"kind\":\"container_zip\",\"name\":\"a.zip\""), std::string::npos)
        << manifest;
    EXPECT_NE(
        manifest.find("\"relationship_type\":\"archive_entry\",\"depth\":1,\"status\":\"parsed\""),
        std::string::npos);
}

// One entry of 2000 bytes is more than the 1000-byte expanded limit, so the archive is refused as
// a whole.
TEST_F(Archives, OverLimitArchiveFailsAndLeavesNothing) {
    write_zip(base_ / "in" / "big.zip", {{"a.pdf", std::string(2000, 'x')}});
    config_.max_expanded_bytes = 1000;
    // Exit status 1 marks a run in which an input failed; the same failure is expected on stderr,
    // in the skipped_expanded_limit counter and in exceptions.jsonl.
    EXPECT_EQ(run_capturing(), 1);
    EXPECT_NE(err_.find("big.zip => zip expanded bytes "), std::string::npos) << err_;
    EXPECT_NE(traversal().find("skipped_expanded_limit=1"), std::string::npos);
    // The report names the failure by its kind, a limit, not as damage.
    EXPECT_NE(testing::read_bytes(base_ / "out" / "exceptions.jsonl")
                  .find("\"reasons\":[\"limit: zip expanded bytes "),
              std::string::npos);
    // Nothing is left of the scratch space, not even its folder.
    EXPECT_FALSE(fs::exists(base_ / "out" / "temp"));
}

TEST_F(Archives, NestingStopsAtTheDepthLimit) {
    // Nine archives deep: the ninth level's archive child sits at depth 9.
    std::string inner = "leaf";
    // The nested archive is built outside the input folder and moved in only when finished, so the
    // run sees just the outermost archive.
    fs::path tmp = base_ / "build.zip";
    write_zip(tmp, {{"leaf.pdf", "leaf"}});
    // Each pass wraps the previous archive as the single entry level(N+1).zip: the pass for level
    // 8 makes level9.zip around the leaf archive, and the pass for level 1 makes level2.zip, so
    // the renamed level1.zip holds eight nested archives.
    for (int level = 8; level >= 1; --level) {
        std::string bytes = testing::read_bytes(tmp);
        write_zip(tmp, {{"level" + std::to_string(level + 1) + ".zip", bytes}});
    }
    fs::rename(tmp, base_ / "in" / "level1.zip");
    EXPECT_EQ(run_capturing(), 0) << err_;
    // The eight inner archives are queued, and the leaf below the ninth level is counted once as
    // skipped for depth under the default limit.
    EXPECT_NE(traversal().find("zip_child_tasks=8 skipped_depth=1"), std::string::npos) << out_;
}

// An archive whose only entry is unsupported still counts as a clean run, and verbose logging
// reports both the unzip with zero queued files and why its scratch folder was removed.
TEST_F(Archives, OnlyUnsupportedEntriesInVerboseMode) {
    write_zip(base_ / "in" / "text.zip", {{"a.dat", "x"}});
    config_.log_level = LogLevel::verbose;
    EXPECT_EQ(run_capturing(), 0);
    EXPECT_NE(err_.find("Unzipped: " + (base_ / "in" / "text.zip").string() + " (0 queued files, "),
              std::string::npos)
        << err_;
    EXPECT_NE(err_.find("Cleaned temp dir for " + (base_ / "in" / "text.zip").string() +
                        " (no enqueueable supported files)\n"),
              std::string::npos);
    // The emptied scratch folder goes at the end of a clean run.
    EXPECT_FALSE(fs::exists(base_ / "out" / "temp"));
}

// The archives are made with bsdtar through the shell, so the test needs that tool; the assertion
// stops the test when the command fails.
TEST_F(Archives, ContainerKindNamesTheFormat) {
    const fs::path src = base_ / "src";
    fs::create_directories(src);
    std::ofstream(src / "x.pdf") << "x";
    ASSERT_EQ(
        shell(src, "bsdtar --format 7zip -cf ../in/a.7z x.pdf && bsdtar -czf ../in/b.tgz x.pdf"),
        0);
    EXPECT_EQ(run_capturing(), 0) << err_;
    std::string manifest = testing::read_bytes(base_ / "out" / "hierarchy.manifest.jsonl");
    EXPECT_NE(manifest.find("\"kind\":\"container_7z\",\"name\":\"a.7z\""), std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find("\"kind\":\"container_tar_gz\",\"name\":\"b.tgz\""), std::string::npos);
    // The trailing space makes the count match exactly 2, one entry from each archive, and not a
    // longer number that starts with 2.
    EXPECT_NE(traversal().find("zip_child_tasks=2 "), std::string::npos) << out_;
}

}  // namespace
}  // namespace corvel
