// An mbox streamed through the mailbox route: file order, batches of 100,
// the final batch, and the errors of a file that cannot be read.
#include "parser/mbox_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvel {
namespace {

namespace fs = std::filesystem;

struct Collect final : MailboxSink {
    void progress(std::string text) override { progress_texts.push_back(std::move(text)); }
    void batch(std::vector<ItemRecord> items, std::uint64_t offset, bool final) override {
        batches.push_back({items.size(), offset, final});
        for (auto& item : items) {
            subjects.push_back(item.subject);
            threads.push_back(item.parent_id + " " + item.thread_id);
        }
    }
    void problem(std::string line) override { problems.push_back(std::move(line)); }
    std::vector<std::string> problems;
    struct Batch {
        std::size_t size;
        std::uint64_t offset;
        bool final;
        bool operator==(const Batch&) const = default;
    };
    std::vector<std::string> progress_texts;
    std::vector<Batch> batches;
    std::vector<std::string> subjects;
    std::vector<std::string> threads;  // "parent thread" of each item
};

fs::path mbox_scratch() {
    fs::path dir = fs::path(CORVEL_TEST_TMP) / "mbox_stream" /
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(MboxStream, BatchesInFileOrderThenTheFinalOne) {
    const fs::path file = mbox_scratch() / "big.mbox";
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 250; ++i) {
            out << "From sender@example.com Mon Jan  1 00:00:00 2024\n"
                << "Subject: n" << i << "\nMessage-ID: <" << i << "@x>\n\nbody " << i << "\n\n";
        }
    }
    Collect sink;
    stream_mbox(file, "in/big.mbox", sink);
    EXPECT_EQ(sink.progress_texts, std::vector<std::string>{"Extracting mbox: in/big.mbox"});
    const std::vector<Collect::Batch> expected = {
        {100, 0, false}, {100, 100, false}, {50, 200, false}, {0, 250, true}};
    EXPECT_EQ(sink.batches, expected);
    ASSERT_EQ(sink.subjects.size(), 250u);
    EXPECT_EQ(sink.subjects.front(), "n0");
    EXPECT_EQ(sink.subjects.back(), "n249");
}

TEST(MboxStream, ThreadsReachTheOldestMessageInTheMailbox) {
    // The third message names only the second; the scan over the mailbox
    // still finds the first as the thread's root. A reply to a message that
    // is not in the mailbox starts its own thread.
    const fs::path file = mbox_scratch() / "thread.mbox";
    std::ofstream(file, std::ios::binary)
        << "From a\nMessage-ID: <1@x>\nSubject: s1\n\nb\n\n"
        << "From a\nMessage-ID: <2@x>\nIn-Reply-To: <1@x>\n\nb\n\n"
        << "From a\nMessage-ID: <3@x>\nIn-Reply-To: <2@x>\nReferences: <2@x>\n\nb\n\n"
        << "From a\nMessage-ID: <4@x>\nIn-Reply-To: <gone@x>\n\nb\n";
    Collect sink;
    stream_mbox(file, "thread.mbox", sink);
    const std::vector<std::string> expected = {" 1@x", "1@x 1@x", "2@x 1@x", " 4@x"};
    EXPECT_EQ(sink.threads, expected);
}

// A resumed read: messages already written are walked but not read, a
// message that once brought the process down is read in neither pass, and
// numbering carries on from the items written.
TEST(MboxStream, ResumedReadSkipsWrittenAndCrashedMessages) {
    const fs::path file = mbox_scratch() / "resumed.mbox";
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 250; ++i) {
            out << "From sender@example.com Mon Jan  1 00:00:00 2024\n"
                << "Subject: n" << i << "\nMessage-ID: <" << i << "@x>\n";
            if (i > 0) out << "In-Reply-To: <" << i - 1 << "@x>\n";
            out << "\nbody " << i << "\n\n";
        }
    }
    struct Resumed final : MailboxSink {
        Collect& inner;
        std::vector<std::uint64_t> scanned, extracted;
        explicit Resumed(Collect& c) : inner(c) {}
        void progress(std::string text) override { inner.progress(std::move(text)); }
        void batch(std::vector<ItemRecord> items, std::uint64_t offset, bool final) override {
            inner.batch(std::move(items), offset, final);
        }
        void problem(std::string line) override { inner.problem(std::move(line)); }
        bool reading(MailboxPass pass, std::uint64_t position) override {
            if (position == 160) return false;
            if (pass == MailboxPass::Extract && position < 120) return false;
            (pass == MailboxPass::Scan ? scanned : extracted).push_back(position);
            return true;
        }
        std::uint64_t first_offset() const override { return 120; }
    };
    Collect collected;
    Resumed sink(collected);
    stream_mbox(file, "in/resumed.mbox", sink);

    EXPECT_EQ(sink.scanned.size(), 249u);
    ASSERT_EQ(sink.extracted.size(), 129u);
    EXPECT_EQ(sink.extracted.front(), 120u);
    const std::vector<Collect::Batch> expected = {
        {100, 120, false}, {29, 220, false}, {0, 249, true}};
    EXPECT_EQ(collected.batches, expected);
    EXPECT_EQ(collected.subjects.front(), "n120");
    EXPECT_EQ(std::count(collected.subjects.begin(), collected.subjects.end(), "n160"), 0);
    // The thread still reaches back to the first message, which the
    // extraction never read.
    EXPECT_EQ(collected.threads.front(), "119@x 0@x");
}

TEST(MboxStream, UnreadableFileStillEndsWithTheFinalBatch) {
    Collect sink;
    stream_mbox(mbox_scratch() / "absent.mbox", "absent.mbox", sink);
    ASSERT_EQ(sink.problems.size(), 1u);
    const std::string& err = sink.problems[0];
    EXPECT_EQ(err.rfind("mbox streaming error absent.mbox: mbox open error: ", 0), 0u) << err;
    const std::vector<Collect::Batch> expected = {{0, 0, true}};
    EXPECT_EQ(sink.batches, expected);
}

}  // namespace
}  // namespace corvel
