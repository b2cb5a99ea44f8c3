// --update through the binary: after files are added, changed and removed,
// an update leaves exactly what a clean run over the new tree leaves (item
// folders, manifest, report, chunks, journal, duplicate marks and the
// index's documents), reads nothing of an unchanged tree, finishes after a
// kill at any step, and refuses what it cannot do.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "mixed_tree.h"
#include "run_binary.h"
#include "scratch_tree.h"
#include "standin.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;
using corvel::testing::StandIn;

void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A mailbox of three messages, the second with a text attachment.
std::string mbox_text(const std::string& third_subject) {
    return "From a@example.org Mon Jan  1 00:00:00 2024\n"
           "From: a@example.org\nTo: b@example.org\nSubject: First\n"
           "Message-ID: <first@example.org>\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n\n"
           "The first message.\n\n"
           "From a@example.org Mon Jan  1 00:00:00 2024\n"
           "From: a@example.org\nTo: b@example.org\nSubject: With attachment\n"
           "Message-ID: <second@example.org>\nDate: Mon, 1 Jan 2024 11:00:00 +0000\n"
           "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n"
           "--b1\nContent-Type: text/plain\n\nSee the notes.\n"
           "--b1\nContent-Type: text/plain; name=\"notes.txt\"\n"
           "Content-Disposition: attachment; filename=\"notes.txt\"\n"
           "Content-Transfer-Encoding: base64\n\n"
           "Tm90ZXMgb2YgdGhlIG1lZXRpbmcu\n--b1--\n\n"
           "From a@example.org Mon Jan  1 00:00:00 2024\n"
           "From: a@example.org\nTo: b@example.org\nSubject: " +
           third_subject +
           "\nMessage-ID: <third@example.org>\nDate: Mon, 1 Jan 2024 12:00:00 +0000\n\n"
           "The third message.\n\n";
}

void set_mtime(const fs::path& file, long seconds) {
    struct utimbuf times {
        seconds, seconds
    };
    ASSERT_EQ(::utime(file.c_str(), &times), 0);
}

std::size_t finished_files(const fs::path& out) {
    std::size_t n = 0;
    for (const std::string& line : lines_of(read_file(out / "run.journal"))) {
        if (!line.empty() && line.front() != '{') ++n;
    }
    return n;
}

std::string update_line(const RunOutput& r) {
    for (const std::string& line : lines_of(r.out)) {
        if (line.starts_with("Update: ")) return line;
    }
    return "";
}

// Every directory below `dir`: a clean run makes no empty folders.
std::set<std::string> directories(const fs::path& dir) {
    std::set<std::string> dirs;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_directory()) dirs.insert(entry.path().lexically_relative(dir).string());
    }
    return dirs;
}

// The item lines of a manifest by source path.
std::multimap<std::string, nlohmann::json> items_by_source(const fs::path& out) {
    std::multimap<std::string, nlohmann::json> items;
    for (const auto& line : read_jsonl(out / "hierarchy.manifest.jsonl")) {
        if (line["kind"] == "item") items.emplace(line["source_path"].get<std::string>(), line);
    }
    return items;
}

std::set<std::string> item_ids(const fs::path& out) {
    std::set<std::string> ids;
    for (const auto& [source, line] : items_by_source(out))
        ids.insert(line["id"].get<std::string>());
    return ids;
}

class Update : public ScratchTree {
protected:
    Update() : ScratchTree("update") {}

    // The mixed tree, a mailbox with an attachment, three copies of one
    // text (duplicates) and two files that want one output folder.
    void SetUp() override {
        ScratchTree::SetUp();
        with_corpus_ = make_mixed_tree(dir_ / "in");
        write_text(dir_ / "in" / "mail" / "box.mbox", mbox_text("Third"));
        for (const char* copy : {"a", "b", "c"}) {
            write_text(dir_ / "in" / "dups" / (std::string(copy) + ".txt"),
                       "The same words in three places.\n");
        }
        write_text(dir_ / "in" / "clash" / "note.txt", "A note as plain text.\n");
        write_text(dir_ / "in" / "clash" / "note.eml",
                   "From: a@example.org\nSubject: A note as mail\n\nThe body.\n");
    }

    // The changes: the duplicates' master and the holder of the shared
    // folder name go, the archive and the mailbox change content, a file
    // changes only its time, two files come. Returns how many of the first
    // run's files changed.
    std::size_t change_tree() {
        const fs::path in = dir_ / "in";
        const auto items = items_by_source(dir_ / "out");
        for (const char* copy : {"dups/a.txt", "dups/b.txt", "dups/c.txt"}) {
            const auto it = items.find(copy);
            if (it == items.end()) continue;
            const nlohmann::json item_json = nlohmann::json::parse(
                read_file(dir_ / "out" / it->second["item_dir"].get<std::string>() / "item.json"));
            if (!item_json["metadata"].contains("duplicate_of")) fs::remove(in / copy);
        }
        for (const char* holder : {"clash/note.txt", "clash/note.eml"}) {
            const auto it = items.find(holder);
            if (it != items.end() && it->second["item_dir"] == "clash/note/item_0001") {
                fs::remove(in / holder);
            }
        }
        fs::remove(in / "bundle.zip");
        const std::string zip = "cd '" + in.string() + "' && mkdir -p z && cp '" +
                                CORVEL_SOURCE_DIR +
                                "/tests/fixtures/office/office_text.docx' z/other.docx && cd z && "
                                "bsdtar --format zip -cf ../bundle.zip other.docx && cd .. && "
                                "rm -r z";
        EXPECT_EQ(std::system(zip.c_str()), 0);
        write_text(in / "mail" / "box.mbox", mbox_text("Third, corrected"));
        std::size_t changed = 2;
        // Same bytes, another time: read again.
        const fs::path touched =
            with_corpus_ ? in / "mail" / "with-attachment.msg" : in / "office" / "office_text.doc";
        set_mtime(touched, 1'000'000'000);
        ++changed;
        write_text(in / "new" / "added.txt", "A file that came later.\n");
        write_text(in / "new" / "added.eml", "From: c@example.org\nSubject: Later\n\nNew mail.\n");
        return changed;
    }

    bool with_corpus_ = false;
};

TEST_F(Update, UnchangedTreeReadsNothingAndChangesNoFile) {
    const std::vector<std::string> args = {"in", "out", "--export-rag-jsonl"};
    RunOutput first = run_corvel(args, dir_);
    ASSERT_EQ(first.status, 0) << first.err;
    const auto before = every_file(dir_ / "out");
    const std::size_t files = finished_files(dir_ / "out");
    ASSERT_GT(files, 10u);

    std::vector<std::string> update = args;
    update.push_back("--update");
    RunOutput again = run_corvel(update, dir_);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("Files: 0 read"), std::string::npos) << again.out;
    EXPECT_EQ(update_line(again),
              fmt::format("Update: unchanged={} changed=0 new=0 removed=0", files));
    EXPECT_TRUE(every_file(dir_ / "out") == before);
}

class UpdateEqualsClean : public Update, public ::testing::WithParamInterface<bool> {};

// With --dedupe a duplicate keeps no text: when its master goes, its file
// is read again (two here), since it may be no duplicate any more.
TEST_P(UpdateEqualsClean, AfterAddingChangingAndRemovingEqualsACleanRun) {
    const bool dedupe = GetParam();
    std::vector<std::string> args = {"in", "out", "--export-rag-jsonl"};
    if (dedupe) args.push_back("--dedupe");
    RunOutput first = run_corvel(args, dir_);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::size_t files = finished_files(dir_ / "out");
    // The file whose folder name is free again is written elsewhere now.
    const std::size_t changed = change_tree() + 1 + (dedupe ? 2 : 0);

    std::vector<std::string> update = args;
    update.push_back("--update");
    RunOutput updated = run_corvel(update, dir_);
    ASSERT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(update_line(updated), fmt::format("Update: unchanged={} changed={} new=2 removed=2",
                                                files - changed - 2, changed));

    std::vector<std::string> clean_args = args;
    clean_args[1] = "clean";
    RunOutput clean = run_corvel(clean_args, dir_);
    ASSERT_EQ(clean.status, 0) << clean.err;
    const auto out_files = every_file(dir_ / "out");
    const auto clean_files = every_file(dir_ / "clean");
    EXPECT_EQ(out_files.size(), clean_files.size());
    for (const auto& [name, bytes] : clean_files) {
        const auto it = out_files.find(name);
        ASSERT_NE(it, out_files.end()) << name << " missing after the update";
        EXPECT_EQ(it->second, bytes) << name;
    }
    for (const auto& [name, bytes] : out_files) {
        EXPECT_EQ(clean_files.count(name), 1u) << name << " left over by the update";
    }
    EXPECT_EQ(directories(dir_ / "out"), directories(dir_ / "clean"));
}

INSTANTIATE_TEST_SUITE_P(Dedupe, UpdateEqualsClean, ::testing::Bool());

// Killed at each step of the removal, then finished by --resume or by
// another --update: the same output as a clean run.
TEST_F(Update, KilledWhileRemovingIsFinishedByResumeOrUpdate) {
    SKIP_WITHOUT_TEST_HOOKS();
    const std::vector<std::string> args = {"in", "out", "--export-rag-jsonl"};
    RunOutput first = run_corvel(args, dir_);
    ASSERT_EQ(first.status, 0) << first.err;
    change_tree();
    RunOutput clean = run_corvel({"in", "clean", "--export-rag-jsonl"}, dir_);
    ASSERT_EQ(clean.status, 0) << clean.err;
    const auto expected = every_file(dir_ / "clean");
    const fs::path saved = dir_ / "saved";
    fs::copy(dir_ / "out", saved, fs::copy_options::recursive);

    struct Case {
        const char* step;
        const char* finish;
    } cases[] = {{"folders", "--resume"},
                 {"manifest", "--update"},
                 {"journal", "--resume"},
                 {"manifest", "--resume"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " then " + c.finish);
        fs::remove_all(dir_ / "out");
        fs::copy(saved, dir_ / "out", fs::copy_options::recursive);
        std::vector<std::string> update = args;
        update.push_back("--update");
        RunOutput killed = run_corvel(update, dir_, {{"CORVEL_TEST_KILL_UPDATE_AT", c.step}});
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        EXPECT_TRUE(fs::exists(dir_ / "out" / "update.pending"));

        std::vector<std::string> finish = args;
        finish.push_back(c.finish);
        RunOutput finished = run_corvel(finish, dir_);
        ASSERT_EQ(finished.status, 0) << finished.err;
        EXPECT_NE(update_line(finished), "");
        EXPECT_TRUE(every_file(dir_ / "out") == expected);
    }
}

TEST_F(Update, RefusesWhatItCannotDo) {
    RunOutput first = run_corvel({"in", "out", "--export-rag-jsonl"}, dir_);
    ASSERT_EQ(first.status, 0) << first.err;
    write_text(dir_ / "other" / "x.txt", "another tree\n");
    write_text(dir_ / "stranger" / "notes.txt", "not a run's output\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"in", "out", "--update", "--resume"}, 2, "--update and --resume cannot be used together"},
        {{"in", "out", "--update", "--overwrite"},
         2,
         "--update and --overwrite cannot be used together"},
        {{"other", "out", "--export-rag-jsonl", "--update"},
         3,
         "Cannot update out: it holds the "
         "output of another run (input: "},
        {{"in", "out", "--update"}, 3, "--export-rag-jsonl: on then, off now"},
        {{"in", "stranger", "--update"},
         3,
         "Cannot update stranger: it is not empty and holds no "
         "run's output"},
    };
    const auto before = every_file(dir_ / "out");
    for (const Case& c : cases) {
        RunOutput r = run_corvel(c.args, dir_);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_TRUE(every_file(dir_ / "out") == before);
}

class UpdateIndex : public Update {};

// The index ends as a clean run's: the documents of removed and changed
// files are deleted through bulk "delete" actions (ids the output recorded,
// nothing else), and the new ones are sent.
TEST_F(UpdateIndex, DeletesTheDocumentsOfWhatItRemoves) {
    StandIn server;
    ASSERT_TRUE(server.running());
    const std::vector<std::string> args = {
        "in", "out", "--elastic-url", server.url(), "--elastic-flush-ms", "50"};
    RunOutput first = run_corvel(args, dir_);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::set<std::string> old_ids = item_ids(dir_ / "out");
    ASSERT_EQ(server.stored_ids(), old_ids);
    change_tree();

    std::vector<std::string> update = args;
    update.push_back("--update");
    RunOutput updated = run_corvel(update, dir_);
    ASSERT_EQ(updated.status, 0) << updated.err;
    const std::set<std::string> new_ids = item_ids(dir_ / "out");
    EXPECT_EQ(server.stored_ids(), new_ids);
    const auto deletes = server.deletes();
    ASSERT_FALSE(deletes.empty());
    std::set<std::string> deleted;
    for (const auto& [id, status] : deletes) {
        EXPECT_EQ(old_ids.count(id), 1u) << id << " is no id of the output";
        EXPECT_EQ(status, 200) << id;
        deleted.insert(id);
    }
    // Every old document that is no longer an item was deleted.
    for (const std::string& id : old_ids) {
        if (new_ids.count(id) == 0) {
            EXPECT_EQ(deleted.count(id), 1u) << id;
        }
    }
}

// A delete the index refuses stops the update before anything else is
// removed; once the index takes deletes, --update finishes the job.
TEST_F(UpdateIndex, ARefusedDeleteIsReportedAndNothingIsLost) {
    StandIn refusing({"--delete-status", "403"});
    ASSERT_TRUE(refusing.running());
    RunOutput first = run_corvel(
        {"in", "out", "--elastic-url", refusing.url(), "--elastic-flush-ms", "50"}, dir_);
    ASSERT_EQ(first.status, 0) << first.err;
    const auto before = every_file(dir_ / "out");
    change_tree();

    RunOutput refused = run_corvel(
        {"in", "out", "--elastic-url", refusing.url(), "--elastic-flush-ms", "50", "--update"},
        dir_);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Elasticsearch delete failed: id="), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("status=403 type=cluster_block_exception"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("Update stopped"), std::string::npos) << refused.err;
    auto after = every_file(dir_ / "out");
    after.erase("update.pending");
    EXPECT_TRUE(after == before);

    StandIn working;
    RunOutput finished = run_corvel(
        {"in", "out", "--elastic-url", working.url(), "--elastic-flush-ms", "50", "--update"},
        dir_);
    ASSERT_EQ(finished.status, 0) << finished.err;
    RunOutput clean = run_corvel({"in", "clean"}, dir_);
    ASSERT_EQ(clean.status, 0) << clean.err;
    EXPECT_TRUE(every_file(dir_ / "out") == every_file(dir_ / "clean"));
    // The second server never held the old documents: its deletes find
    // nothing, which is what they are for; it gets the new documents.
    const std::set<std::string> ids = item_ids(dir_ / "out");
    for (const auto& [id, status] : working.deletes()) EXPECT_EQ(status, 404) << id;
    EXPECT_FALSE(working.stored_ids().empty());
    for (const std::string& id : working.stored_ids()) EXPECT_EQ(ids.count(id), 1u) << id;
}

}  // namespace
}  // namespace corvel::e2e
