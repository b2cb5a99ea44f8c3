// The run journal as a killed run leaves it: whole lines count, a torn last
// line does not, and reopening cuts the file back to the whole lines.
#include "main/run_journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>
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

// Each size a line records is checked against the file it names, as it is
// now: the lines before the first that does not fit are kept, and what went
// wrong is said.
TEST(RunJournal, ASizePastItsFileEndsTheJournalThere) {
    const fs::path dir =
        fs::path(CORVEL_TEST_TMP) / ("journal-damaged-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path path = dir / "run.journal";
    JournalTargets now;
    now.manifest = 1000;
    now.exports = 100;
    now.exceptions = 50;
    struct Case {
        const char* third_line;
        const char* damage;  // "" when the line is sound
    } cases[] = {
        {"cccc\t900\t90\t40\n", ""},
        {"cccc\t3000000000\t90\n",
         "line 3 records 3000000000 bytes of hierarchy.manifest.jsonl, which has 1000"},
        {"cccc\t900\t101\n", "line 3 records 101 bytes of exports/chunks.rag.jsonl, which has 100"},
        {"cccc\t900\t90\t51\n", "line 3 records 51 bytes of exceptions.jsonl, which has 50"},
        {"mbox\t900\t90\t5\t5\t18446744073709551615\n",
         "line 3 records 18446744073709551615 bytes of exceptions.jsonl, which has 50"},
        {"cccc\t100\t90\n",
         "line 3 records 100 bytes of hierarchy.manifest.jsonl, fewer than the line before (200)"},
    };
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            << "aaaa\t100\t10\t5\nbbbb\t200\t20\t10\n"
            << c.third_line << "dddd\t950\t95\t45\n";
        JournalState state = read_run_journal(path, now);
        if (*c.damage == '\0') {
            EXPECT_FALSE(state.damage) << *state.damage;
            EXPECT_EQ(state.finished_roots.size(), c.third_line[0] == 'm' ? 3u : 4u);
            EXPECT_EQ(state.manifest_bytes, 950u);
            continue;
        }
        ASSERT_TRUE(state.damage) << c.third_line;
        EXPECT_EQ(*state.damage, c.damage);
        EXPECT_EQ(state.dropped_lines, 2u);
        EXPECT_EQ(state.finished_roots, (std::unordered_set<std::string>{"aaaa", "bbbb"}));
        EXPECT_TRUE(state.mailboxes.empty());
        EXPECT_EQ(state.manifest_bytes, 200u);
        EXPECT_EQ(state.export_bytes, 20u);
        EXPECT_EQ(state.exceptions_bytes, std::optional<std::uint64_t>(10));
        EXPECT_EQ(state.journal_bytes, std::string("aaaa\t100\t10\t5\nbbbb\t200\t20\t10\n").size());
    }
    // Unchecked, the same journal reads whole.
    EXPECT_EQ(read_run_journal(path).manifest_bytes, 950u);
    // A run without the chunk export does not check its size.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "aaaa\t100\t999999\n";
    now.exports.reset();
    EXPECT_FALSE(read_run_journal(path, now).damage);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace corvel

namespace corvel {
namespace {

// A finished line carries the file's stamp last; the stamp survives a
// journal written afresh, and an older line without one reads as unstamped.
TEST(RunJournal, StampsOfFinishedFilesAreKeptThroughRewrites) {
    const fs::path dir =
        fs::path(CORVEL_TEST_TMP) / ("journal-stamps-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path path = dir / "run.journal";
    {
        auto journal = RunJournal::open(path, 0);
        ASSERT_TRUE(journal.ok());
        ASSERT_TRUE(journal->finished("aaaa", 10, 1, 5, "@3:7:00ff").ok());
        ASSERT_TRUE(journal->finished("bbbb", 20, 2, std::nullopt, "@4:8:00ee").ok());
        ASSERT_TRUE(journal->finished("cccc", 30, 3).ok());
        ASSERT_TRUE(journal->mailbox("mbox", 40, 4, {5, 6}).ok());
    }
    JournalState state = read_run_journal(path);
    EXPECT_EQ(state.finished_roots, (std::unordered_set<std::string>{"aaaa", "bbbb", "cccc"}));
    EXPECT_EQ(state.stamps, (std::unordered_map<std::string, std::string>{{"aaaa", "@3:7:00ff"},
                                                                          {"bbbb", "@4:8:00ee"}}));
    EXPECT_EQ(state.manifest_bytes, 40u);
    EXPECT_EQ(state.mailboxes.count("mbox"), 1u);

    ASSERT_TRUE(write_finished_journal(path, "{}", {"aaaa", "cccc"}, state.stamps, 50, 5, 9).ok());
    EXPECT_EQ(slurp_file(path), "{}\naaaa\t50\t5\t9\t@3:7:00ff\ncccc\t50\t5\t9\n");

    // The stamp names the size, the time and the folder: each one counts.
    const fs::path file = dir / "input.txt";
    std::ofstream(file) << "one";
    const std::string stamp = file_stamp(file, "docs/input");
    EXPECT_EQ(stamp, file_stamp(file, "docs/input"));
    EXPECT_NE(stamp, file_stamp(file, "docs/input_txt"));
    std::ofstream(file) << "two!";
    EXPECT_NE(stamp, file_stamp(file, "docs/input"));
    EXPECT_EQ(file_stamp(dir / "missing", "x"), "");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace corvel
