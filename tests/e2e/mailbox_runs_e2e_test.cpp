// A mailbox cut short (killed, crashed, stuck) carries on where its written
// items end: a resumed run equals a clean one, and a message whose reading
// brought the process down costs that message alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mixed_tree.h"
#include "run_binary.h"
#include "scratch_tree.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kMessages = 260;

// An mbox of `kMessages` messages answering each other in threads of
// five; every third carries a text attachment, which becomes a work item of
// its own, so that batches have children in flight.
void write_mbox(const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    for (int i = 1; i <= kMessages; ++i) {
        out << "From sender" << i << "@example.com Mon Jan  1 00:00:00 2024\n"
            << "From: Sender " << i << " <sender" << i << "@example.com>\n"
            << "To: team@example.com\n"
            << "Subject: message " << i << "\n"
            << "Date: Mon, 1 Jan 2024 10:" << (i / 60) % 60 << ":" << i % 60 << " +0000\n"
            << "Message-ID: <m" << i << "@example.com>\n";
        if (i % 5 != 1) out << "In-Reply-To: <m" << i - 1 << "@example.com>\n";
        out << "MIME-Version: 1.0\n";
        if (i % 3 == 0) {
            out << "Content-Type: multipart/mixed; boundary=\"b" << i << "\"\n\n"
                << "--b" << i << "\nContent-Type: text/plain\n\nBody of message " << i << ".\n"
                << "--b" << i << "\nContent-Type: text/plain\n"
                << "Content-Disposition: attachment; filename=\"note-" << i << ".txt\"\n\n"
                << "Attached note number " << i << ".\n"
                << "--b" << i << "--\n\n";
        } else {
            out << "Content-Type: text/plain\n\nBody of message " << i << ".\n\n";
        }
    }
}

class MailboxRuns : public ScratchTree {
protected:
    MailboxRuns() : ScratchTree("mailbox") {}
    void SetUp() override {
        ScratchTree::SetUp();
        write_mbox(dir_ / "in" / "team.mbox");
        let_faults_kill();
    }

    // A clean run's output, kept under `clean`.
    void clean_run(const std::vector<std::string>& args) {
        RunOutput clean = run_corvel(args, dir_);
        ASSERT_EQ(clean.status, 0) << clean.err;
        fs::rename(dir_ / "out", dir_ / "clean");
    }

    // Resumes the run of `args` and checks that it carried on after the
    // written items rather than from the start, and that the output now
    // equals the clean run's.
    void expect_resume_equals_clean(const std::vector<std::string>& args);
};

// Every output file except the run's bookkeeping and the line files, by
// relative path.
std::map<std::string, std::string> item_and_attachment_files(const fs::path& out) {
    static const std::set<std::string> skipped = {
        "run.journal",  "hierarchy.manifest.jsonl", "exports/chunks.rag.jsonl", "held.list",
        "crashed.list", "exceptions.jsonl"};
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        const std::string rel = entry.path().lexically_relative(out).string();
        if (!entry.is_regular_file() || skipped.count(rel) != 0) continue;
        files[rel] = without_temp_names(read_file(entry.path()));
    }
    return files;
}

// The manifest's `name` values, one each.
std::multiset<std::string> manifest_names(const fs::path& out) {
    std::multiset<std::string> names;
    for (const std::string& line : lines_of(read_file(out / "hierarchy.manifest.jsonl"))) {
        names.insert(nlohmann::json::parse(line)["name"].get<std::string>());
    }
    return names;
}

void expect_unique_ids(const fs::path& out) {
    std::set<std::string> ids;
    for (const std::string& line : lines_of(read_file(out / "hierarchy.manifest.jsonl"))) {
        EXPECT_TRUE(ids.insert(nlohmann::json::parse(line)["id"].get<std::string>()).second)
            << line;
    }
}

// Waits until the run journal holds a mailbox mark (five fields, or six
// with the exceptions report's size).
bool wait_for_mark(const fs::path& journal) {
    for (int i = 0; i < 1200; ++i) {
        for (const std::string& line : lines_of(read_file(journal))) {
            if (std::count(line.begin(), line.end(), '\t') >= 4) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

void MailboxRuns::expect_resume_equals_clean(const std::vector<std::string>& args) {
    std::vector<std::string> resume_args = args;
    resume_args.insert(resume_args.end(), {"--resume", "--log-level", "verbose"});
    RunOutput resumed = run_corvel(resume_args, dir_);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    // The first batch the resumed run writes starts after the written items.
    ASSERT_NE(resumed.err.find("PST batch: "), std::string::npos) << resumed.err;
    EXPECT_EQ(resumed.err.find("offset=0)"), std::string::npos) << resumed.err;

    EXPECT_EQ(sorted_manifest(dir_ / "out"), sorted_manifest(dir_ / "clean"));
    expect_unique_ids(dir_ / "out");
    EXPECT_EQ(sorted_lines(dir_ / "out" / "exports" / "chunks.rag.jsonl"),
              sorted_lines(dir_ / "clean" / "exports" / "chunks.rag.jsonl"));
    EXPECT_EQ(item_and_attachment_files(dir_ / "out"), item_and_attachment_files(dir_ / "clean"));
}

// Killed outright half-way through the mailbox (held on message 181 so the
// kill lands there), then resumed: the resumed run starts after the written
// items and the output equals a clean run's.
TEST_F(MailboxRuns, KilledMidMailboxResumesAfterItsWrittenItems) {
    SKIP_WITHOUT_TEST_HOOKS();
    const std::vector<std::string> args = {"in", "out", "--export-rag-jsonl", "--parallel", "2"};
    clean_run(args);

    ::setenv("CORVEL_TEST_STALL_AT_MESSAGE", "180", 1);
    Running run = start_corvel(args, dir_);
    ::unsetenv("CORVEL_TEST_STALL_AT_MESSAGE");
    ASSERT_TRUE(wait_for_mark(dir_ / "out" / "run.journal"));
    ::kill(run.pid, SIGKILL);
    ASSERT_EQ(finish_corvel(run).status, 128 + SIGKILL);

    expect_resume_equals_clean(args);
}

// Interrupted while a message of the mailbox is read (held on message 151
// until the signal comes): the mailbox stops after its current batch and
// ends interrupted, as one stopped between batches does, never as a failure;
// the run says what is left and --resume finishes it as a clean run would.
TEST_F(MailboxRuns, InterruptedWhileReadingEndsInterruptedAndResumes) {
    SKIP_WITHOUT_TEST_HOOKS();
    const std::vector<std::string> args = {"in", "out", "--export-rag-jsonl", "--parallel", "2"};
    clean_run(args);

    Running run = start_corvel(args, dir_, {{"CORVEL_TEST_HOLD_AT_MESSAGE", "150"}});
    ASSERT_TRUE(wait_for_mark(dir_ / "out" / "run.journal"));
    ::kill(run.pid, SIGINT);
    RunOutput r = finish_corvel(run);
    ASSERT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.err.find("panicked"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Failed: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Interrupted: 1 files not processed; run again with --resume to finish\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find(", 0 failed, 0 skipped, 1 not processed;"), std::string::npos) << r.out;

    std::size_t items = 0;
    for (const auto& line : read_jsonl(dir_ / "out" / "hierarchy.manifest.jsonl")) {
        if (line["depth"] == 0) {
            EXPECT_EQ(line["status"], "interrupted") << line;
        } else if (line["kind"] == "item" && line["depth"] == 1) {
            ++items;
        }
    }
    // Stopped after a batch past the one it was reading in.
    EXPECT_GE(items, 100u);
    EXPECT_LT(items, static_cast<std::size_t>(kMessages));
    const auto report = read_jsonl(dir_ / "out" / "exceptions.jsonl");
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0]["source_path"], "team.mbox");
    EXPECT_EQ(report[0]["reasons"],
              nlohmann::json::array({"interrupted: the run was stopped while this mailbox was "
                                     "read; --resume reads the rest"}));

    expect_resume_equals_clean(args);
    EXPECT_FALSE(fs::exists(dir_ / "out" / "exceptions.jsonl"));
}

struct CutCase {
    const char* name;
    const char* hook;
    std::vector<std::string> extra_args;
    const char* error;
};

class CutMailbox : public MailboxRuns, public ::testing::WithParamInterface<CutCase> {};

// The process faults (or hangs past the parse timeout) while it reads
// message 151: that message is reported and left out, the mailbox carries
// on, and everything else a clean run writes is there once.
TEST_P(CutMailbox, CostsOnlyTheMessageBeingRead) {
    SKIP_WITHOUT_TEST_HOOKS();
    std::vector<std::string> args = {"in", "out", "--parallel", "2"};
    clean_run(args);
    args.insert(args.end(), GetParam().extra_args.begin(), GetParam().extra_args.end());

    RunOutput r = run_corvel(args, dir_, {{GetParam().hook, "150"}});
    ASSERT_EQ(r.status, 1) << r.err;
    const std::string failed = "in/team.mbox#151 => " + std::string(GetParam().error);
    EXPECT_NE(r.err.find("Failed: " + failed + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  " + failed + "\n"), std::string::npos) << r.err;

    expect_unique_ids(dir_ / "out");
    // Every message but that one, once. Attachments the process held when
    // it went down (in flight at the same time) are reported like it.
    const std::multiset<std::string> clean = manifest_names(dir_ / "clean");
    const std::multiset<std::string> names = manifest_names(dir_ / "out");
    for (int i = 1; i <= kMessages; ++i) {
        const std::string subject = "message " + std::to_string(i);
        EXPECT_EQ(names.count(subject), i == 151 ? 0u : 1u) << subject;
    }
    for (const std::string& name : names) EXPECT_LE(names.count(name), clean.count(name)) << name;
    for (const std::string& name : clean) {
        if (name.rfind("note-", 0) != 0 || names.count(name) != 0) continue;
        EXPECT_NE(r.err.find(name + " => " + GetParam().error), std::string::npos) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, CutMailbox,
                         ::testing::Values(CutCase{"crashed",
                                                   "CORVEL_TEST_FAULT_AT_MESSAGE",
                                                   {},
                                                   "worker crashed (signal 11, SIGSEGV)"},
                                           CutCase{"stuck",
                                                   "CORVEL_TEST_STALL_AT_MESSAGE",
                                                   {"--parse-timeout-ms", "500"},
                                                   "worker stuck (no progress for 10.5s)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sample mailbox read in batches of three, its first seven messages read
// while the thread scan walks it and held until the scan ends: two full
// batches leave together after the scan, the third is completed by the
// messages read after it.
class HeldMailboxRuns : public ScratchTree {
protected:
    HeldMailboxRuns() : ScratchTree("held-mailbox") {}
    void SetUp() override {
        ScratchTree::SetUp();
        if (!fs::is_directory(kCorpus / "pst")) GTEST_SKIP() << "corpus not available";
        fs::copy_file(kCorpus / "pst" / "Outlook_1.pst", dir_ / "in" / "Outlook_1.pst");
        let_faults_kill();
    }
    const std::map<std::string, std::string> small_batches_ = {
        {"CORVEL_TEST_PST_BATCH_SIZE", "3"}, {"CORVEL_TEST_PST_READ_ONCE_ITEMS", "7"}};
};

// Waits until the run journal's mark of a mailbox says `items` items are
// written.
bool wait_for_items(const fs::path& journal, std::uint64_t items) {
    for (int i = 0; i < 1200; ++i) {
        for (const std::string& line : lines_of(read_file(journal))) {
            std::vector<std::string> fields;
            std::size_t start = 0;
            for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos;
                 start = tab + 1) {
                fields.push_back(line.substr(start, tab - start));
            }
            fields.push_back(line.substr(start));
            if (fields.size() >= 5 && fields[3] == std::to_string(items)) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Cut short once the second held batch is written, while the first message
// read after the scan is read: killed there, or interrupted (which ends the
// mailbox after the batch that message completes, the third, whose first
// item was read during the scan; the journal takes it only if its
// attachments were done before the stop). Each held batch says how far the
// walk had come when its own items were read, not how far the scan went, so
// the resumed run reads on right after the last batch journalled (from the
// seventh message after the second) and the output equals a clean run's.
TEST_F(HeldMailboxRuns, CutAfterAHeldBatchResumesAfterIt) {
    SKIP_WITHOUT_TEST_HOOKS();
    const std::vector<std::string> args = {"in", "out", "--parallel", "2"};
    RunOutput clean = run_corvel(args, dir_, small_batches_);
    ASSERT_EQ(clean.status, 0) << clean.err;
    fs::rename(dir_ / "out", dir_ / "clean");

    struct Case {
        const char* hook;
        int signal;
        int status;
        std::set<std::string> first_resumed_batch;
    } cases[] = {
        {"CORVEL_TEST_STALL_AT_MESSAGE", SIGKILL, 128 + SIGKILL, {"(3 items, offset=6)"}},
        {"CORVEL_TEST_HOLD_AT_MESSAGE",
         SIGINT,
         130,
         {"(3 items, offset=6)", "(3 items, offset=9)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hook);
        fs::remove_all(dir_ / "out");
        std::map<std::string, std::string> env = small_batches_;
        env[c.hook] = "7";
        Running run = start_corvel(args, dir_, env);
        ASSERT_TRUE(wait_for_items(dir_ / "out" / "run.journal", 6));
        ::kill(run.pid, c.signal);
        RunOutput cut = finish_corvel(run);
        ASSERT_EQ(cut.status, c.status) << cut.err;

        std::vector<std::string> resume_args = args;
        resume_args.insert(resume_args.end(), {"--resume", "--log-level", "verbose"});
        RunOutput resumed = run_corvel(resume_args, dir_, small_batches_);
        ASSERT_EQ(resumed.status, 0) << resumed.err;
        const std::size_t first = resumed.err.find("PST batch: ");
        ASSERT_NE(first, std::string::npos) << resumed.err;
        const std::string line = resumed.err.substr(first, resumed.err.find('\n', first) - first);
        const std::string prefix = "PST batch: in/Outlook_1.pst ";
        ASSERT_TRUE(line.starts_with(prefix)) << line;
        EXPECT_EQ(c.first_resumed_batch.count(line.substr(prefix.size())), 1u) << line;
        EXPECT_EQ(sorted_manifest(dir_ / "out"), sorted_manifest(dir_ / "clean"));
        expect_unique_ids(dir_ / "out");
        EXPECT_EQ(item_and_attachment_files(dir_ / "out"),
                  item_and_attachment_files(dir_ / "clean"));
    }
}

}  // namespace
}  // namespace corvel::e2e
