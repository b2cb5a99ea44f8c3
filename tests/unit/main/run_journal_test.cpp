// The run journal as a killed run leaves it: whole lines count, a torn last
// line does not, and reopening cuts the file back to the whole lines.
#include "main/run_journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <unordered_set>

namespace corvel {
namespace {

namespace fs = std::filesystem;

std::string slurp_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RunJournal, TornLastLineIsIgnoredAndCutOnReopen) {
    const fs::path dir = fs::path(CORVEL_TEST_TMP) / ("journal-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path path = dir / "run.journal";
    {
        auto journal = RunJournal::open(path, 0);
        ASSERT_TRUE(journal.ok());
        ASSERT_TRUE(journal->finished("aaaa", 100, 10).ok());
        ASSERT_TRUE(journal->finished("bbbb", 250, 40).ok());
    }
    std::ofstream(path, std::ios::app) << "cccc\t300";  // killed mid-line

    JournalState state = read_run_journal(path);
    EXPECT_EQ(state.finished_roots, (std::unordered_set<std::string>{"aaaa", "bbbb"}));
    EXPECT_EQ(state.manifest_bytes, 250u);
    EXPECT_EQ(state.export_bytes, 40u);

    {
        auto journal = RunJournal::open(path, state.journal_bytes);
        ASSERT_TRUE(journal.ok());
        ASSERT_TRUE(journal->finished("dddd", 400, 50).ok());
    }
    EXPECT_EQ(slurp_file(path), "aaaa\t100\t10\nbbbb\t250\t40\ndddd\t400\t50\n");
    EXPECT_TRUE(read_run_journal(dir / "missing").finished_roots.empty());
    fs::remove_all(dir);
}

// A mailbox's marks do not finish it; its latest mark is what a resumed
// run starts from, and the sizes still come from the last line.
TEST(RunJournal, MailboxMarksAreKeptApartFromFinishedFiles) {
    const fs::path dir =
        fs::path(CORVEL_TEST_TMP) / ("journal-marks-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path path = dir / "run.journal";
    {
        auto journal = RunJournal::open(path, 0);
        ASSERT_TRUE(journal.ok());
        ASSERT_TRUE(journal->mailbox("mbox", 100, 10, {100, 104}).ok());
        ASSERT_TRUE(journal->finished("aaaa", 150, 20).ok());
        ASSERT_TRUE(journal->mailbox("mbox", 300, 30, {200, 207}).ok());
    }
    std::ofstream(path, std::ios::app) << "mbox\t400\t40\t300";  // killed mid-line

    JournalState state = read_run_journal(path);
    EXPECT_EQ(state.finished_roots, (std::unordered_set<std::string>{"aaaa"}));
    ASSERT_EQ(state.mailboxes.size(), 1u);
    EXPECT_EQ(state.mailboxes["mbox"].items, 200u);
    EXPECT_EQ(state.mailboxes["mbox"].walked, 207u);
    EXPECT_EQ(state.manifest_bytes, 300u);
    EXPECT_EQ(state.export_bytes, 30u);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace corvel
