// Following the advice after a full disk loses nothing: a run into a small
// file system stops, and once there is room, --resume leaves what a clean
// run leaves (manifest, every item.json, the exceptions report).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "mixed_tree.h"
#include "run_binary.h"
#include "scratch_tree.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;

// Estimates the tmpfs space taken by every regular file below dir by rounding each size up to
// whole 4096-byte pages, plus one more page when the size is an exact multiple: a 5000-byte file
// counts 8192 bytes, a 4096-byte file also 8192, an empty file 4096.
std::uint64_t bytes_below(const fs::path& dir) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // tmpfs takes whole pages per file.
        if (entry.is_regular_file()) total += (entry.file_size() / 4096 + 1) * 4096;
    }
    return total;
}

// Maps each regular file's path relative to out to its bytes, leaving out the scratch area under
// temp/ and any run.journal, so two output trees compare as one map; the manifest and exceptions
// report are dropped because the test compares them separately, line by line after sorting.
std::map<std::string, std::string> item_files(const fs::path& out) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        const std::string rel = entry.path().lexically_relative(out).string();
        if (entry.is_regular_file() && !rel.starts_with("temp/") &&
            entry.path().filename() != "run.journal") {
            files[rel] = read_file(entry.path());
        }
    }
    files.erase("hierarchy.manifest.jsonl");
    files.erase("exceptions.jsonl");
    return files;
}

// Gives each test a tmpfs of chosen size at dir_/small; mounting needs root and a successful mount
// call, so mount_small returns false rather than failing, and TearDown detaches any mount left by
// a failed assertion.
class FullDisk : public ScratchTree {
protected:
    FullDisk() : ScratchTree("full-disk") {}
    void TearDown() override {
        if (mounted_) ::umount2((dir_ / "small").c_str(), MNT_DETACH);
        ScratchTree::TearDown();
    }
    bool mount_small(std::uint64_t bytes) {
        fs::create_directories(dir_ / "small");
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = ::geteuid() == 0 &&
                   ::mount("tmpfs", (dir_ / "small").c_str(), "tmpfs", 0, options.c_str()) == 0;
        return mounted_;
    }
    bool grow(std::uint64_t bytes) {
        const std::string options = "size=" + std::to_string(bytes);
        // MS_REMOUNT changes only the size limit and keeps the files already written, which is
        // what lets --resume continue from the partial output.
        return ::mount("tmpfs", (dir_ / "small").c_str(), "tmpfs", MS_REMOUNT, options.c_str()) ==
               0;
    }
    void unmount() {
        ::umount2((dir_ / "small").c_str(), MNT_DETACH);
        mounted_ = false;
    }
    bool mounted_ = false;
};

TEST_F(FullDisk, ResumeWithMoreRoomEqualsACleanRun) {
    if (!fs::exists(kCorpus / "pst" / "Outlook_1.pst")) GTEST_SKIP() << "no shared corpus";
    // A mailbox with attachments, a message with one, and archives.
    fs::copy_file(kCorpus / "pst" / "Outlook_1.pst", dir_ / "in" / "Outlook_1.pst");
    fs::copy_file(kCorpus / "msg" / "with-attachment.msg", dir_ / "in" / "with-attachment.msg");
    make_mixed_tree(dir_ / "in" / "mixed");
    fs::remove_all(dir_ / "in" / "mixed" / "mail");
    fs::remove_all(dir_ / "in" / "mixed" / "images");

    const std::vector<std::string> args = {"in", "small/out", "--parallel", "2"};
    if (!mount_small(256u << 20)) GTEST_SKIP() << "cannot mount a small tmpfs here";
    RunOutput clean = run_corvel(args, dir_);
    ASSERT_EQ(clean.status, 0) << clean.err;
    const std::uint64_t needed = bytes_below(dir_ / "small" / "out");
    // The clean output is copied out of the tmpfs first, because unmounting drops its contents.
    fs::copy(dir_ / "small" / "out", dir_ / "clean", fs::copy_options::recursive);
    unmount();

    // Each share limits the disk to that part of the clean run's footprint, so the run stops
    // early, midway or late; with needed at 10 MiB the mounts are 2, 5 and 8 MiB.
    for (const double share : {0.2, 0.5, 0.8}) {
        SCOPED_TRACE(share);
        ASSERT_TRUE(mount_small(static_cast<std::uint64_t>(static_cast<double>(needed) * share)));
        RunOutput full = run_corvel(args, dir_);
        EXPECT_EQ(full.status, 1) << full.err;
        EXPECT_NE(full.err.find("Out of disk space"), std::string::npos) << full.err;

        // Four times the clean footprint leaves room for the resumed run on top of whatever the
        // stopped run left behind.
        ASSERT_TRUE(grow(needed * 4));
        std::vector<std::string> resume = args;
        resume.push_back("--resume");
        RunOutput resumed = run_corvel(resume, dir_);
        EXPECT_EQ(resumed.status, 0) << resumed.err;

        EXPECT_EQ(sorted_manifest(dir_ / "small" / "out"), sorted_manifest(dir_ / "clean"));
        EXPECT_EQ(sorted_lines(dir_ / "small" / "out" / "exceptions.jsonl"),
                  sorted_lines(dir_ / "clean" / "exceptions.jsonl"));
        EXPECT_EQ(item_files(dir_ / "small" / "out"), item_files(dir_ / "clean"));
        unmount();
    }
}

}  // namespace
}  // namespace corvel::e2e
