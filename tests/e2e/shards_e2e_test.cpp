// Runs split between shards by the job scheduler's variables: together they
// write exactly what one run writes and index exactly its documents; the
// shares are balanced by bytes; bad variables and a changed count stop the
// run before it writes anything.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "mixed_tree.h"
#include "run_binary.h"
#include "scratch_tree.h"
#include "standin.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;
using corvel::testing::StandIn;
using json = nlohmann::json;
using Env = std::map<std::string, std::string>;

const std::vector<std::string> kUnset = {"ELASTIC_URL",
                                         "ELASTIC_INDEX",
                                         "CORVEL_OCR_LANG",
                                         "JOB_COMPLETION_INDEX",
                                         "SLURM_ARRAY_TASK_ID",
                                         "SLURM_ARRAY_TASK_MIN",
                                         "SLURM_ARRAY_TASK_MAX",
                                         "SLURM_ARRAY_TASK_COUNT",
                                         "SLURM_ARRAY_TASK_STEP",
                                         "AWS_BATCH_JOB_ARRAY_INDEX",
                                         "AWS_BATCH_JOB_ARRAY_SIZE",
                                         "CORVEL_SHARD_COUNT",
                                         "http_proxy",
                                         "https_proxy",
                                         "HTTP_PROXY",
                                         "HTTPS_PROXY",
                                         "all_proxy",
                                         "ALL_PROXY"};

// What each scheduler tells task k (1-based) of n.
struct Scheduler {
    const char* name;
    Env (*variables)(int k, int n);
};
const Scheduler kSchedulers[] = {
    {"kubernetes",
     [](int k, int n) {
         return Env{{"JOB_COMPLETION_INDEX", std::to_string(k - 1)},
                    {"CORVEL_SHARD_COUNT", std::to_string(n)}};
     }},
    {"slurm",
     [](int k, int n) {
         // --array=1-n: task ids start at 1.
         return Env{{"SLURM_ARRAY_TASK_ID", std::to_string(k)},
                    {"SLURM_ARRAY_TASK_MIN", "1"},
                    {"SLURM_ARRAY_TASK_MAX", std::to_string(n)},
                    {"SLURM_ARRAY_TASK_COUNT", std::to_string(n)}};
     }},
    {"aws batch",
     [](int k, int n) {
         return Env{{"AWS_BATCH_JOB_ARRAY_INDEX", std::to_string(k - 1)},
                    {"AWS_BATCH_JOB_ARRAY_SIZE", std::to_string(n)}};
     }},
};

// Each shard decides duplicates within its share (copies across shards are
// left to the index), so which copy is marked may differ from one run's.
void drop_duplicate_marks(json& value) {
    if (value.is_object()) {
        value.erase("duplicate_of");
        for (auto& [key, inner] : value.items()) drop_duplicate_marks(inner);
    } else if (value.is_array()) {
        for (auto& inner : value) drop_duplicate_marks(inner);
    }
}

// Item folders and their files, by relative path, with the random names of
// container directories made alike.
std::map<std::string, std::string> item_files(const fs::path& out) {
    std::map<std::string, std::string> files;
    for (auto& [rel, bytes] : every_file(out)) {
        // The run's own bookkeeping and reports are per run.
        if (rel.find('/') == std::string::npos || rel.starts_with("exports/")) continue;
        if (rel.ends_with("/item.json")) {
            json item = json::parse(bytes);
            drop_duplicate_marks(item);
            bytes = item.dump(2);
        }
        files[rel] = without_temp_names(bytes);
    }
    return files;
}

// What shards wrote, taken one output after another, against one run's.
struct ShardOutputs {
    std::map<std::string, std::string> files;
    std::vector<std::string> manifest;

    // Takes a shard's output and removes it; an item file two shards wrote
    // fails. Returns how many manifest lines it had.
    std::size_t take(const fs::path& out) {
        for (auto& [rel, bytes] : item_files(out)) {
            EXPECT_TRUE(files.emplace(rel, bytes).second) << rel << " in two shards";
        }
        const auto lines = sorted_manifest(out);
        manifest.insert(manifest.end(), lines.begin(), lines.end());
        fs::remove_all(out);
        return lines.size();
    }
    // Together exactly one run's manifest lines and item files.
    void expect_one_run(const std::vector<std::string>& full_manifest,
                        const std::map<std::string, std::string>& full_files) {
        std::sort(manifest.begin(), manifest.end());
        EXPECT_EQ(manifest, full_manifest);
        EXPECT_EQ(files.size(), full_files.size());
        for (const auto& [rel, bytes] : full_files) {
            auto it = files.find(rel);
            ASSERT_NE(it, files.end()) << rel << " missing";
            EXPECT_TRUE(it->second == bytes) << rel << " differs";
        }
    }
};

// The last document the stand-in accepted under each id.
std::map<std::string, json> documents(const StandIn& server) {
    std::map<std::string, json> docs;
    for (const json& request : server.bulk_requests()) {
        const std::vector<std::string> lines = lines_of(request["body"].get<std::string>());
        for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
            const json action = json::parse(lines[i]);
            json doc = json::parse(lines[i + 1]);
            drop_duplicate_marks(doc);
            docs[action["index"]["_id"].get<std::string>()] = std::move(doc);
        }
    }
    return docs;
}

class Shards : public ScratchTree {
protected:
    Shards() : ScratchTree("shards") {}

    RunOutput run(const std::vector<std::string>& args, const Env& env = {}) {
        return run_corvel(args, dir_, env, kUnset);
    }
};

// N = 1, 3 and 8 runs under each scheduler's variables, one after another
// into the same output path (paths appear in what is written): their item
// folders, manifest lines and index documents are exactly those of one run
// over the tree, with no file read twice.
TEST_F(Shards, EverySchedulersShardsTogetherWriteExactlyOneRun) {
    make_mixed_tree(dir_ / "in");
    auto full_server = std::make_unique<StandIn>();
    RunOutput full = run({"in", "out", "--elastic-url", full_server->url()});
    ASSERT_LT(full.status, 2) << full.err;
    const auto full_files = item_files(dir_ / "out");
    const auto full_manifest = sorted_manifest(dir_ / "out");
    const auto full_docs = documents(*full_server);
    ASSERT_GE(full_manifest.size(), 15u);
    ASSERT_FALSE(full_docs.empty());
    full_server.reset();
    fs::remove_all(dir_ / "out");

    for (const Scheduler& scheduler : kSchedulers) {
        for (int n : {1, 3, 8}) {
            SCOPED_TRACE(std::string(scheduler.name) + " over " + std::to_string(n));
            StandIn server;
            ShardOutputs shards;
            int non_empty = 0;
            for (int k = 1; k <= n; ++k) {
                RunOutput r = run({"in", "out", "--shard", "auto", "--elastic-url", server.url()},
                                  scheduler.variables(k, n));
                ASSERT_LT(r.status, 2) << r.err;
                // The first line says which share this is, and whence.
                const std::string first = r.err.substr(0, r.err.find('\n'));
                EXPECT_TRUE(first.starts_with(fmt::format("Shard {}/{} from ", k, n))) << first;
                non_empty += shards.take(dir_ / "out") == 0 ? 0 : 1;
            }
            shards.expect_one_run(full_manifest, full_files);
            const auto docs = documents(server);
            EXPECT_EQ(docs.size(), full_docs.size());
            for (const auto& [id, doc] : full_docs) {
                auto it = docs.find(id);
                ASSERT_NE(it, docs.end()) << id << " not indexed";
                EXPECT_EQ(it->second, doc) << id;
            }
            // Every document went out once, from one shard.
            EXPECT_EQ(server.accepted_ids().size(), full_docs.size());
            EXPECT_EQ(non_empty, n) << "every shard got a share of the tree";
        }
    }
}

// One large file and many small ones: each of three shares holds at most
// 1.5 times the mean of the bytes (a split by file count would put a third
// of the small files beside the large one).
TEST_F(Shards, SharesAreBalancedByBytes) {
    std::mt19937 random(5);
    auto text_file = [&](const fs::path& path, std::size_t bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        std::string line = "the quarterly lease figures for the warehouse\n";
        for (std::size_t written = 0; written < bytes; written += line.size()) out << line;
    };
    text_file(dir_ / "in" / "big" / "export.txt", 1'500'000);
    for (int i = 0; i < 80; ++i) {
        text_file(
            dir_ / "in" / ("d" + std::to_string(i % 7)) / ("note" + std::to_string(i) + ".txt"),
            10'000 + random() % 60'000);
    }
    std::uint64_t total = 0;
    std::vector<std::uint64_t> shares;
    std::set<std::string> seen;
    for (int k = 1; k <= 3; ++k) {
        const std::string out = "out" + std::to_string(k);
        RunOutput r = run({"in", out, "--shard", "auto"},
                          {{"AWS_BATCH_JOB_ARRAY_INDEX", std::to_string(k - 1)},
                           {"AWS_BATCH_JOB_ARRAY_SIZE", "3"}});
        ASSERT_EQ(r.status, 0) << r.err;
        std::uint64_t bytes = 0;
        std::uint64_t files = 0;
        for (const json& line : read_jsonl(dir_ / out / "hierarchy.manifest.jsonl")) {
            if (line["depth"] != 0) continue;
            ++files;
            const std::string source = line["source_path"];
            EXPECT_TRUE(seen.insert(source).second) << source << " read twice";
            bytes += fs::file_size(dir_ / "in" / source);
        }
        // A dry run of the share lists the files the run read.
        RunOutput dry = run({"in", "dry", "--dry-run", "--shard", fmt::format("{}/3", k)});
        EXPECT_NE(dry.out.find(fmt::format("Would read {} files", files)), std::string::npos)
            << dry.out;
        shares.push_back(bytes);
        total += bytes;
    }
    EXPECT_EQ(seen.size(), 81u);
    const double mean = static_cast<double>(total) / 3;
    for (std::uint64_t bytes : shares) {
        EXPECT_LE(static_cast<double>(bytes), 1.5 * mean) << ::testing::PrintToString(shares);
    }
}

TEST_F(Shards, BadSchedulerVariablesAreUsageErrors) {
    std::ofstream(dir_ / "in" / "a.txt") << "text";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Env env;
        const char* message;
    } cases[] = {
        {"none found", {"--shard", "auto"}, {}, "--shard auto found no job scheduler's task index"},
        {"kubernetes without a count",
         {"--shard", "auto"},
         {{"JOB_COMPLETION_INDEX", "1"}},
         "--shard auto: JOB_COMPLETION_INDEX is set but the number of shards is not"},
        {"out of range",
         {"--shard", "auto", "--shard-count", "4"},
         {{"JOB_COMPLETION_INDEX", "4"}},
         "--shard auto: JOB_COMPLETION_INDEX=4 is out of range for 4 shards (expected: 0 to 3)"},
        {"inconsistent slurm values",
         {"--shard", "auto"},
         {{"SLURM_ARRAY_TASK_ID", "3"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_MAX", "10"},
          {"SLURM_ARRAY_TASK_COUNT", "4"}},
         "--shard auto: the Slurm array variables are inconsistent"},
        {"schedulers disagree",
         {"--shard", "auto"},
         {{"AWS_BATCH_JOB_ARRAY_INDEX", "0"},
          {"AWS_BATCH_JOB_ARRAY_SIZE", "2"},
          {"JOB_COMPLETION_INDEX", "1"},
          {"CORVEL_SHARD_COUNT", "2"}},
         "--shard auto: the schedulers disagree"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"in", "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunOutput r = run(args, c.env);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
        EXPECT_NE(r.err.find("\n\nMinimal usage:"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "out"));
    }
}

// An output directory holds one share of one split: a run of another count
// (a job resubmitted with more pods, say) into it stops, resumed or not.
TEST_F(Shards, AnotherCountIntoTheSameOutputStops) {
    std::ofstream(dir_ / "in" / "a.txt") << "text";
    std::ofstream(dir_ / "in" / "b.txt") << "more text";
    ASSERT_EQ(
        run({"in", "out", "--shard", "auto", "--shard-count", "3"}, {{"JOB_COMPLETION_INDEX", "0"}})
            .status,
        0);
    const auto before = every_file(dir_ / "out");
    for (const bool resume : {false, true}) {
        std::vector<std::string> args = {"in", "out", "--shard", "auto"};
        if (resume) args.push_back("--resume");
        RunOutput r = run(args, {{"JOB_COMPLETION_INDEX", "0"}, {"CORVEL_SHARD_COUNT", "4"}});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("--shard: 1/3 by size then, 1/4 by size now"), std::string::npos)
            << r.err;
        EXPECT_EQ(every_file(dir_ / "out"), before);
    }
    // The same share again is the same run.
    EXPECT_EQ(run({"in", "out", "--shard", "1/3", "--resume"}).status, 0);
}

// The sample mailboxes, each larger than the split size used with them,
// and a document beside them.
class SplitMailboxes : public Shards {
protected:
    void SetUp() override {
        Shards::SetUp();
        if (!fs::is_directory(kCorpus / "pst")) GTEST_SKIP() << "corpus not available";
        for (const char* name : {"Outlook_1.pst", "testPST.pst"}) {
            fs::copy_file(kCorpus / "pst" / name, dir_ / "in" / name);
        }
        std::ofstream(dir_ / "in" / "notes.txt") << "minutes of the planning meeting\n";
    }
    static constexpr const char* kSplitBytes = "100000";

    // The walk position of the last message of Outlook_1.pst, from a clean
    // run: it lies in the mailbox's last part, past every message of the
    // smaller mailbox.
    std::uint64_t last_message_position() {
        EXPECT_EQ(run({"in", "out"}).status, 0);
        const std::uint64_t last = items_of(dir_ / "out", "Outlook_1.pst") - 1;
        EXPECT_GT(last, items_of(dir_ / "out", "testPST.pst"));
        fs::remove_all(dir_ / "out");
        return last;
    }

    // Items of the mailbox `name` in the manifest of `out`.
    static std::uint64_t items_of(const fs::path& out, const std::string& name) {
        std::uint64_t items = 0;
        for (const json& line : read_jsonl(out / "hierarchy.manifest.jsonl")) {
            items += line["depth"] == 1 && line["source_path"] == name ? 1 : 0;
        }
        return items;
    }
};

// Both mailboxes are cut into parts, one a shard: the shards together write
// exactly one run's manifest lines and item folders, every item.json byte
// for byte (its id, folder, ordinal and thread links among them), each
// mailbox's own record once, and every shard reads some of each mailbox.
TEST_F(SplitMailboxes, ShardsTogetherEqualOneRun) {
    std::map<std::string, json> full_docs;
    {
        StandIn server;
        ASSERT_EQ(run({"in", "out", "--elastic-url", server.url()}).status, 0);
        full_docs = documents(server);
    }
    ASSERT_FALSE(full_docs.empty());
    const auto full_files = item_files(dir_ / "out");
    const auto full_manifest = sorted_manifest(dir_ / "out");
    const std::uint64_t outlook_items = items_of(dir_ / "out", "Outlook_1.pst");
    ASSERT_GE(outlook_items, 6u);
    // Thread links are part of what must come out alike.
    bool linked = false;
    for (const auto& [rel, bytes] : full_files) {
        if (!rel.ends_with("/item.json")) continue;
        linked = linked || !json::parse(bytes).value("parent_id", "").empty();
    }
    EXPECT_TRUE(linked);
    fs::remove_all(dir_ / "out");

    // Each scheduler gives the shares once.
    for (const auto& [n, scheduler] : {std::pair{2, kSchedulers[0]}, std::pair{3, kSchedulers[1]},
                                       std::pair{8, kSchedulers[2]}}) {
        SCOPED_TRACE(std::string(scheduler.name) + " over " + std::to_string(n));
        ShardOutputs shards;
        StandIn server;
        for (int k = 1; k <= n; ++k) {
            RunOutput r = run({"in", "out", "--shard", "auto", "--split-mailbox-bytes", kSplitBytes,
                               "--elastic-url", server.url()},
                              scheduler.variables(k, n));
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.err.starts_with(fmt::format("Shard {}/{} from ", k, n))) << r.err;
            // A dry run of the share names the part it reads.
            RunOutput dry = run({"in", "dry", "--dry-run", "--shard", fmt::format("{}/{}", k, n),
                                 "--split-mailbox-bytes", kSplitBytes});
            EXPECT_NE(dry.out.find("in/Outlook_1.pst (part "), std::string::npos) << dry.out;
            EXPECT_NE(dry.out.find(fmt::format(" of {})", n)), std::string::npos) << dry.out;
            const std::uint64_t items = items_of(dir_ / "out", "Outlook_1.pst");
            EXPECT_GT(items, 0u) << "shard " << k;
            EXPECT_LT(items, outlook_items) << "shard " << k;
            shards.take(dir_ / "out");
        }
        shards.expect_one_run(full_manifest, full_files);
        // The index holds one run's documents, each sent once.
        EXPECT_EQ(documents(server), full_docs);
        EXPECT_EQ(server.accepted_ids().size(), full_docs.size());
    }
}

// A shard killed while it reads its part of one mailbox, after its part of
// the other was journalled: --resume reads only the unfinished part again,
// and the shard's output equals a clean run of it.
TEST_F(SplitMailboxes, ResumedShardEqualsACleanOne) {
    SKIP_WITHOUT_TEST_HOOKS();
    let_faults_kill();
    const std::uint64_t last = last_message_position();
    const std::vector<std::string> args = {
        "in", "out", "--shard", "2/2", "--split-mailbox-bytes", kSplitBytes, "--parallel", "2"};
    ASSERT_EQ(run(args).status, 0);
    fs::rename(dir_ / "out", dir_ / "clean");

    Env stall = {{"CORVEL_TEST_STALL_AT_MESSAGE", std::to_string(last)}};
    Running started = start_corvel(args, dir_, stall, kUnset);
    bool journalled = false;
    for (int i = 0; i < 2400 && !journalled; ++i) {
        for (const std::string& line : lines_of(read_file(dir_ / "out" / "run.journal"))) {
            journalled = journalled || line.find(":2/2\t") != std::string::npos;
        }
        if (!journalled) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(journalled) << "no part journalled";
    ::kill(started.pid, SIGKILL);
    ASSERT_EQ(finish_corvel(started).status, 128 + SIGKILL);

    std::vector<std::string> resume_args = args;
    resume_args.insert(resume_args.end(), {"--resume", "--log-level", "info"});
    RunOutput resumed = run(resume_args);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.err.find("Parsed: in/testPST.pst"), std::string::npos) << resumed.err;
    EXPECT_NE(resumed.err.find("Parsed: in/Outlook_1.pst"), std::string::npos) << resumed.err;
    EXPECT_EQ(sorted_manifest(dir_ / "out"), sorted_manifest(dir_ / "clean"));
    EXPECT_EQ(item_files(dir_ / "out"), item_files(dir_ / "clean"));
}

// A message whose reading brings the shard down costs that message alone:
// the crash list names it within the part, and the restarted run reads the
// rest of the part and nothing twice.
TEST_F(SplitMailboxes, CrashInAPartCostsOnlyItsMessage) {
    SKIP_WITHOUT_TEST_HOOKS();
    let_faults_kill();
    const std::uint64_t last = last_message_position();
    const std::vector<std::string> args = {
        "in", "out", "--shard", "2/2", "--split-mailbox-bytes", kSplitBytes};
    ASSERT_EQ(run(args).status, 0);
    fs::rename(dir_ / "out", dir_ / "clean");

    RunOutput r = run(args, {{"CORVEL_TEST_FAULT_AT_MESSAGE", std::to_string(last)}});
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(fmt::format("Failed: in/Outlook_1.pst#{} => worker crashed", last + 1)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(items_of(dir_ / "out", "Outlook_1.pst"),
              items_of(dir_ / "clean", "Outlook_1.pst") - 1);
    EXPECT_EQ(items_of(dir_ / "out", "testPST.pst"), items_of(dir_ / "clean", "testPST.pst"));
    // Every line written is a clean run's, once.
    const auto clean = sorted_manifest(dir_ / "clean");
    const auto lines = sorted_manifest(dir_ / "out");
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::binary_search(clean.begin(), clean.end(), line)) << line;
    }
}

// A mailbox written to while a shard reads its part may no longer be cut
// where the other shards cut it: the shard says so, on screen and in the
// report, rather than pass a mixed mailbox off as read.
TEST_F(SplitMailboxes, AMailboxChangedWhileItsPartIsReadIsReported) {
    SKIP_WITHOUT_TEST_HOOKS();
    const std::uint64_t last = last_message_position();
    const std::vector<std::string> args = {
        "in", "out", "--shard", "2/2", "--split-mailbox-bytes", kSplitBytes};
    RunOutput untouched = run(args);
    ASSERT_EQ(untouched.status, 0) << untouched.err;
    EXPECT_EQ(untouched.err.find("changed while"), std::string::npos) << untouched.err;
    fs::remove_all(dir_ / "out");

    RunOutput r = run(args, {{"CORVEL_TEST_TOUCH_AT_MESSAGE", std::to_string(last)}});
    ASSERT_LT(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("in/Outlook_1.pst: the mailbox changed while this shard read its part"),
              std::string::npos)
        << r.err;
    std::ifstream report(dir_ / "out" / "exceptions.jsonl");
    const std::string text((std::istreambuf_iterator<char>(report)),
                           std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("corrupt: the mailbox changed while this shard read its part"),
              std::string::npos)
        << text;
}

// Where mailboxes are cut decides which items a shard holds: an output cut
// at one size is not resumed or extended at another.
TEST_F(SplitMailboxes, AnotherSplitSizeIntoTheSameOutputStops) {
    ASSERT_EQ(run({"in", "out", "--shard", "1/2", "--split-mailbox-bytes", kSplitBytes}).status, 0);
    const auto before = every_file(dir_ / "out");
    for (const bool resume : {false, true}) {
        std::vector<std::string> args = {"in",    "out", "--shard", "1/2", "--split-mailbox-bytes",
                                         "200000"};
        if (resume) args.push_back("--resume");
        RunOutput r = run(args);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("--split-mailbox-bytes: 100000 then, 200000 now"), std::string::npos)
            << r.err;
        EXPECT_EQ(every_file(dir_ / "out"), before);
    }
    EXPECT_EQ(run({"in", "out", "--shard", "1/2", "--split-mailbox-bytes", kSplitBytes, "--resume"})
                  .status,
              0);
}

}  // namespace
}  // namespace corvel::e2e
