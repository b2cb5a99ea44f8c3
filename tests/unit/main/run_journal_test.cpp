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

// The exceptions report's size rides at the end of either kind of line; a
// line without it (an older journal) leaves it unknown.
TEST(RunJournal, ExceptionsSizeIsReadFromEitherKindOfLine) {
    const fs::path dir =
        fs::path(CORVEL_TEST_TMP) / ("journal-exceptions-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path path = dir / "run.journal";
    struct Case {
        bool mailbox;
        std::optional<std::uint64_t> exceptions;
    } cases[] = {{false, 77}, {true, 88}, {false, std::nullopt}, {true, std::nullopt}};
    for (const Case& c : cases) {
        {
            auto journal = RunJournal::open(path, 0);
            ASSERT_TRUE(journal.ok());
            ASSERT_TRUE(journal->finished("aaaa", 10, 1, 5).ok());
            ASSERT_TRUE((c.mailbox ? journal->mailbox("mbox", 20, 2, {3, 4}, c.exceptions)
                                   : journal->finished("bbbb", 20, 2, c.exceptions))
                            .ok());
        }
        JournalState state = read_run_journal(path);
        EXPECT_EQ(state.exceptions_bytes, c.exceptions);
        EXPECT_EQ(state.manifest_bytes, 20u);
        EXPECT_EQ(state.export_bytes, 2u);
        EXPECT_EQ(state.finished_roots.count("bbbb"), c.mailbox ? 0u : 1u);
        EXPECT_EQ(state.mailboxes.count("mbox"), c.mailbox ? 1u : 0u);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace corvel
