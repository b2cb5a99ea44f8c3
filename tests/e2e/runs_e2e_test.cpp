// Whole runs of the binary over a mixed tree of real files: many parallel
// runs agree with each other and none of them crashes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mixed_tree.h"
#include "run_binary.h"
#include "scratch_tree.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;

class Runs : public ScratchTree {
protected:
    Runs() : ScratchTree("runs") {}
    void SetUp() override {
        ScratchTree::SetUp();
        with_corpus_ = make_mixed_tree(dir_ / "in");
    }
    bool with_corpus_ = false;
};

// Library start-up races show up as a crash or a changed output in a
// fraction of parallel runs; a dozen runs over every reader catch them.
// Workers finish in a different order each time, yet every run leaves the
// same bytes, and so does a run with one worker.
TEST_F(Runs, ParallelRunsAgreeAndNeverCrash) {
    constexpr int kRuns = 12;
    std::map<std::string, std::string> first;
    int first_status = -1;
    for (int run = 0; run <= kRuns; ++run) {
        // The same output path each time: it appears in the lines.
        const std::string out = "out";
        const std::string workers = run == kRuns ? "1" : "4";
        RunOutput r = run_corvel({"in", out, "--parallel", workers, "--export-rag-jsonl"}, dir_);
        ASSERT_LT(r.status, 128) << "run " << run << " died:\n" << r.err;
        std::map<std::string, std::string> files = every_file(dir_ / out);
        if (run == 0) {
            first = std::move(files);
            first_status = r.status;
            // Every family of the tree reached the manifest.
            EXPECT_GE(lines_of(first["hierarchy.manifest.jsonl"]).size(), with_corpus_ ? 40u : 15u);
        } else {
            EXPECT_EQ(r.status, first_status) << r.err;
            ASSERT_EQ(files.size(), first.size()) << "run " << run;
            for (const auto& [rel, bytes] : first) {
                EXPECT_TRUE(files[rel] == bytes) << "run " << run << " differs in " << rel;
            }
        }
        fs::remove_all(dir_ / out);
    }
}

std::size_t entries_in(const fs::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// Every output file except the run's own bookkeeping, by relative path.
std::map<std::string, std::string> output_files(const fs::path& out) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        const std::string rel = entry.path().lexically_relative(out).string();
        if (!entry.is_regular_file() || rel == "run.journal") continue;
        if (rel == "hierarchy.manifest.jsonl" || rel == "exports/chunks.rag.jsonl") continue;
        files[rel] = without_temp_names(read_file(entry.path()));
    }
    return files;
}

// Chunk lines without their ids: a chunk of a container's entry is named
// from the entry's path, which holds the container directory's random name.
std::vector<std::string> chunk_lines(const fs::path& out) {
    std::vector<std::string> lines;
    for (const std::string& line : sorted_lines(out / "exports" / "chunks.rag.jsonl")) {
        nlohmann::json chunk = nlohmann::json::parse(line);
        chunk.erase("chunk_id");
        chunk.erase("document_id");
        lines.push_back(chunk.dump());
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A run killed outright and finished with --resume leaves what a clean run
// leaves: the same manifest ids once each, the same chunk lines, the same
// item files byte for byte, and no container directories.
TEST_F(Runs, KilledRunFinishedByResumeEqualsCleanRun) {
    const std::vector<std::string> args = {"in", "out", "--export-rag-jsonl"};
    RunOutput clean = run_corvel(args, dir_);
    ASSERT_LT(clean.status, 128) << clean.err;
    fs::rename(dir_ / "out", dir_ / "clean");

    Running run = start_corvel(args, dir_);
    for (int i = 0; i < 400 && entries_in(dir_ / "out") < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(run.pid, SIGKILL);
    ASSERT_EQ(finish_corvel(run).status, 128 + SIGKILL);

    std::vector<std::string> resume_args = args;
    resume_args.push_back("--resume");
    RunOutput resumed = run_corvel(resume_args, dir_);
    ASSERT_LT(resumed.status, 128) << resumed.err;

    const std::vector<std::string> manifest = sorted_manifest(dir_ / "out");
    EXPECT_EQ(manifest, sorted_manifest(dir_ / "clean"));
    std::set<std::string> ids;
    for (const std::string& line : manifest) {
        EXPECT_TRUE(ids.insert(nlohmann::json::parse(line)["id"].get<std::string>()).second)
            << line;
    }
    EXPECT_EQ(chunk_lines(dir_ / "out"), chunk_lines(dir_ / "clean"));
    EXPECT_EQ(output_files(dir_ / "out"), output_files(dir_ / "clean"));
    EXPECT_EQ(entries_in(dir_ / "out" / "temp"), 0u);
    // Line for line, and the journal too: the resumed run's lines are put
    // in the same order as the clean run's.
    EXPECT_TRUE(every_file(dir_ / "out") == every_file(dir_ / "clean"));
}

TEST_F(Runs, ResumeKeepsTheExceptionsOfFinishedFiles) {
    for (int i = 0; i < 4; ++i) {
        std::ofstream(dir_ / "in" / ("cut" + std::to_string(i) + ".pdf"))
            << "%PDF-1.4\n"
            << i << " this file ends here";
    }
    RunOutput first = run_corvel({"in", "out"}, dir_);
    ASSERT_LT(first.status, 128) << first.err;
    const auto exceptions = sorted_lines(dir_ / "out" / "exceptions.jsonl");
    ASSERT_GE(exceptions.size(), 4u);
    // Nothing is left to do, and nothing already reported is forgotten or
    // listed twice.
    RunOutput resumed = run_corvel({"in", "out", "--resume"}, dir_);
    ASSERT_LT(resumed.status, 128) << resumed.err;
    EXPECT_EQ(sorted_lines(dir_ / "out" / "exceptions.jsonl"), exceptions);
}

// Enough small Office files that a run at one worker lasts a few seconds.
void make_many_documents(const fs::path& root, int copies) {
    const fs::path office = fs::path(CORVEL_SOURCE_DIR) / "tests" / "fixtures" / "office";
    for (int i = 0; i < copies; ++i) {
        const fs::path dir = root / ("batch" + std::to_string(i));
        fs::create_directories(dir);
        for (const char* name : {"office_text.doc", "office_sheets.xls", "office_slides.ppt",
                                 "office_text.docx", "office_sheets.xlsx", "office_slides.pptx"}) {
            fs::copy_file(office / name, dir / name);
        }
    }
}

// Every crashed file is named on its own line and in the summary, and is
// the only kind of file missing from the manifest. Returns the crashed ones.
std::set<std::string> expect_only_crashed_files_lost(const RunOutput& r, const fs::path& out,
                                                     std::size_t files) {
    const std::regex crashed_line("Failed: (\\S+) => worker crashed \\(signal 11, SIGSEGV\\)\n");
    std::set<std::string> crashed;
    for (std::sregex_iterator it(r.err.begin(), r.err.end(), crashed_line), end; it != end; ++it) {
        crashed.insert((*it)[1]);
    }
    EXPECT_FALSE(crashed.empty()) << r.err;
    for (const std::string& path : crashed) {
        EXPECT_NE(r.err.find("  " + path + " => worker crashed (signal 11, SIGSEGV)\n"),
                  std::string::npos)
            << path;
    }
    std::set<std::string> ids, sources;
    for (const std::string& line : lines_of(read_file(out / "hierarchy.manifest.jsonl"))) {
        const nlohmann::json record = nlohmann::json::parse(line);
        EXPECT_TRUE(ids.insert(record["id"].get<std::string>()).second) << line;
        if (record["depth"] == 0) sources.insert(record["source_path"].get<std::string>());
    }
    EXPECT_EQ(sources.size() + crashed.size(), files);
    // Console lines name the input path as given, records the path below
    // the input root.
    // ... and each is in the exceptions report.
    std::set<std::string> reported;
    for (const auto& line : read_jsonl(out / "exceptions.jsonl")) {
        reported.insert(line["source_path"].get<std::string>());
    }
    for (const std::string& path : crashed) {
        EXPECT_TRUE(path.starts_with("in/")) << path;
        EXPECT_EQ(sources.count(path.substr(3)), 0u) << path;
        EXPECT_EQ(reported.count(path.substr(3)), 1u) << path;
    }
    return crashed;
}

struct InterruptCase {
    const char* name;
    int signal;
    int count;
};

class Interrupt : public Runs, public ::testing::WithParamInterface<InterruptCase> {};

// The run stops feeding, finishes what it holds, leaves whole lines and no
// container directories, and says how many files remain.
TEST_P(Interrupt, StopsWithWholeLinesAndTellsWhatIsLeft) {
    fs::remove_all(dir_ / "in");
    make_many_documents(dir_ / "in", 60);
    const std::size_t files = 360;
    Running run = start_corvel({"in", "out", "--export-rag-jsonl"}, dir_);
    // Wait for the first items on disk, then signal.
    for (int i = 0; i < 400 && entries_in(dir_ / "out") < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    for (int i = 0; i < GetParam().count; ++i) {
        ::kill(run.pid, GetParam().signal);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    RunOutput r = finish_corvel(run);
    ASSERT_EQ(r.status, 130) << r.err;

    std::smatch m;
    const std::regex line(
        "Interrupted: (\\d+) files not processed; run again with --resume to finish\n");
    ASSERT_TRUE(std::regex_search(r.err, m, line)) << r.err;
    const std::size_t left = std::stoul(m[1]);
    EXPECT_GT(left, 0u);

    for (const char* file : {"hierarchy.manifest.jsonl", "exports/chunks.rag.jsonl"}) {
        const std::string text = read_file(dir_ / "out" / file);
        ASSERT_TRUE(text.empty() || text.back() == '\n') << file;
        for (const std::string& l : lines_of(text)) {
            EXPECT_TRUE(nlohmann::json::accept(l)) << file << ": " << l;
        }
    }
    // Files read, and files the interrupt left unread, each with its line.
    auto count_sources = [&] {
        std::pair<std::size_t, std::size_t> read_and_interrupted{0, 0};
        for (const std::string& l :
             lines_of(read_file(dir_ / "out" / "hierarchy.manifest.jsonl"))) {
            const auto record = nlohmann::json::parse(l);
            if (record.value("kind", "").rfind("source_", 0) != 0) continue;
            if (record["status"] == "interrupted") {
                ++read_and_interrupted.second;
            } else {
                ++read_and_interrupted.first;
            }
        }
        return read_and_interrupted;
    };
    EXPECT_EQ(entries_in(dir_ / "out" / "temp"), 0u);
    if (GetParam().count != 1) return;
    const auto [sources, interrupted] = count_sources();
    EXPECT_EQ(sources + left, files);
    EXPECT_EQ(interrupted, left);

    // The resumed run reads them, and their lines say so.
    RunOutput resumed = run_corvel({"in", "out", "--export-rag-jsonl", "--resume"}, dir_);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(count_sources(), std::make_pair(files, std::size_t{0}));
}

// The process doing the parsing dies from a native fault: only the files it
// held are lost, each reported as crashed, and the run finishes the rest.
TEST_F(Runs, CrashedWorkerCostsOnlyTheFilesItHeld) {
    fs::remove_all(dir_ / "in");
    make_many_documents(dir_ / "in", 60);
    const std::size_t files = 360;
    let_faults_kill();
    Running run = start_corvel({"in", "out", "--parallel", "2"}, dir_);
    for (int i = 0; i < 400 && entries_in(dir_ / "out") < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const std::string children = read_file(fs::path("/proc") / std::to_string(run.pid) / "task" /
                                           std::to_string(run.pid) / "children");
    ASSERT_FALSE(children.empty());
    ::kill(std::stoi(children), SIGSEGV);
    RunOutput r = finish_corvel(run);
    ASSERT_EQ(r.status, 1) << r.err;

    expect_only_crashed_files_lost(r, dir_ / "out", files);
}

// More files are sent than there are workers: a crash costs the files the
// workers were handling, never those still waiting in the queue.
TEST_F(Runs, CrashSparesQueuedFiles) {
    SKIP_WITHOUT_TEST_HOOKS();
    fs::remove_all(dir_ / "in");
    make_many_documents(dir_ / "in", 10);
    fs::copy_file(dir_ / "in" / "batch4" / "office_text.docx", dir_ / "in" / "batch4" / "bad.docx");
    const std::size_t files = 61;
    let_faults_kill();
    RunOutput r = run_corvel({"in", "out", "--parallel", "2"}, dir_,
                             {{"CORVEL_TEST_FAULT_AT_FILE", "bad.docx"}});
    ASSERT_EQ(r.status, 1) << r.err;
    const std::set<std::string> crashed = expect_only_crashed_files_lost(r, dir_ / "out", files);
    EXPECT_EQ(crashed.count("in/batch4/bad.docx"), 1u) << r.err;
    // The faulting file, and at most the one the other worker was handling.
    EXPECT_LE(crashed.size(), 2u) << r.err;
}

// A journal whose numbers do not fit the files it describes (a size past a
// file's end, one that went backwards) is cut back to its last sound line:
// the resumed run says so, reads the later files again, and ends as a clean
// run would. A number of bytes from the journal never sizes a buffer.
TEST_F(Runs, DamagedJournalIsCutBackAndTheRunEndsAsACleanOne) {
    fs::remove_all(dir_ / "in");
    make_many_documents(dir_ / "in", 2);
    const std::vector<std::string> args = {"in", "clean", "--export-rag-jsonl"};
    RunOutput clean = run_corvel(args, dir_);
    ASSERT_LT(clean.status, 128) << clean.err;
    // The run's input and options, then a line per finished file.
    const std::vector<std::string> journal = lines_of(read_file(dir_ / "clean" / "run.journal"));
    ASSERT_EQ(journal.size(), 13u);
    struct Case {
        std::size_t field;  // 1: the manifest's size, 2: the export's
        const char* value;
        const char* says;
    } cases[] = {
        {1, "3000000000", "records 3000000000 bytes of hierarchy.manifest.jsonl, which has "},
        {2, "18446744073709551615",
         "records 18446744073709551615 bytes of exports/chunks.rag.jsonl, which has "},
        {1, "1", "records 1 bytes of hierarchy.manifest.jsonl, fewer than the line before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        fs::remove_all(dir_ / "out");
        fs::copy(dir_ / "clean", dir_ / "out", fs::copy_options::recursive);
        std::string damaged;
        for (std::size_t i = 0; i < journal.size(); ++i) {
            std::vector<std::string> fields;
            std::istringstream in(journal[i]);
            for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
            if (i == 5) fields.at(c.field) = c.value;
            for (std::size_t f = 0; f < fields.size(); ++f) damaged += (f ? "\t" : "") + fields[f];
            damaged += "\n";
        }
        std::ofstream(dir_ / "out" / "run.journal", std::ios::binary | std::ios::trunc) << damaged;

        RunOutput resumed = run_corvel({"in", "out", "--export-rag-jsonl", "--resume"}, dir_);
        EXPECT_EQ(resumed.status, clean.status) << resumed.err;
        EXPECT_NE(
            resumed.err.find("Run journal out/run.journal does not match the output: line 6 " +
                             std::string(c.says)),
            std::string::npos)
            << resumed.err;
        EXPECT_NE(resumed.err.find("the 8 files it lists from there on are read again"),
                  std::string::npos)
            << resumed.err;
        EXPECT_EQ(sorted_manifest(dir_ / "out"), sorted_manifest(dir_ / "clean"));
        EXPECT_EQ(chunk_lines(dir_ / "out"), chunk_lines(dir_ / "clean"));
        EXPECT_EQ(output_files(dir_ / "out"), output_files(dir_ / "clean"));
        EXPECT_EQ(lines_of(read_file(dir_ / "out" / "run.journal")).size(), 13u);
    }
}

// A crash that comes back whatever is set aside (here: as every resumed
// ingest starts) ends the run after a few restarts, naming the file it was
// blamed on.
TEST_F(Runs, ACrashThatOutlivesItsFileStopsTheRestarts) {
    SKIP_WITHOUT_TEST_HOOKS();
    fs::remove_all(dir_ / "in");
    make_many_documents(dir_ / "in", 1);
    fs::copy_file(dir_ / "in" / "batch0" / "office_text.docx", dir_ / "in" / "batch0" / "bad.docx");
    let_faults_kill();
    RunOutput r = run_corvel(
        {"in", "out"}, dir_,
        {{"CORVEL_TEST_FAULT_AT_FILE", "bad.docx"}, {"CORVEL_TEST_FAULT_ON_RESUME", "1"}});
    EXPECT_EQ(r.status, 128 + SIGSEGV) << r.err;
    EXPECT_NE(r.err.find("Stopped: the ingest keeps ending (worker crashed (signal 11, SIGSEGV)) "
                         "with in/batch0/bad.docx held, although that file is set aside; not "
                         "restarting it again\n"),
              std::string::npos)
        << r.err;
    // Each file blamed is listed once, however often it was blamed (a file
    // waiting next to it may be blamed with it).
    const std::vector<std::string> listed = lines_of(read_file(dir_ / "out" / "crashed.list"));
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size());
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                            [](const std::string& line) {
                                return line.find("\tin/batch0/bad.docx\t") != std::string::npos;
                            }),
              1);
}

// Inputs named like what the run keeps at the top of its output (the
// scratch folder, the exports, the journal, the manifest) get folders of
// their own, and a resumed run loses none of them.
TEST_F(Runs, InputsNamedLikeTheRunsOwnFilesAreKeptApart) {
    fs::remove_all(dir_ / "in");
    for (const char* rel :
         {"temp.txt", "temp/a.txt", "exports/b.txt", "exports.txt", "run.journal/c.txt",
          "run.journal.txt", "hierarchy.manifest.jsonl.txt", "plain.txt"}) {
        put(fs::path("in") / rel, std::string("text of ") + rel + "\n");
    }
    const std::vector<std::string> args = {"in", "out", "--export-rag-jsonl"};
    RunOutput first = run_corvel(args, dir_);
    ASSERT_EQ(first.status, 0) << first.err;
    auto items = [&] {
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(dir_ / "out")) {
            if (entry.path().filename() != "item.json") continue;
            const auto doc = nlohmann::json::parse(read_file(entry.path()));
            found[doc["content"].get<std::string>()] =
                entry.path().lexically_relative(dir_ / "out").string();
        }
        return found;
    };
    const auto written = items();
    EXPECT_EQ(written.size(), 8u);
    EXPECT_EQ(written.at("text of temp.txt\n"), "temp_txt/item_0001/item.json");
    EXPECT_EQ(written.at("text of temp/a.txt\n"), "temp_dir/a/item_0001/item.json");
    EXPECT_EQ(written.at("text of exports/b.txt\n"), "exports_dir/b/item_0001/item.json");
    EXPECT_EQ(written.at("text of run.journal/c.txt\n"), "run.journal_dir/c/item_0001/item.json");
    EXPECT_EQ(written.at("text of plain.txt\n"), "plain/item_0001/item.json");
    EXPECT_TRUE(fs::is_regular_file(dir_ / "out" / "run.journal"));
    EXPECT_EQ(lines_of(read_file(dir_ / "out" / "exports" / "chunks.rag.jsonl")).size(), 8u);

    // Nothing left to do, nothing lost: the scratch folder a resumed run
    // empties holds no item.
    RunOutput resumed = run_corvel({"in", "out", "--export-rag-jsonl", "--resume"}, dir_);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(items(), written);
    fs::remove_all(dir_ / "out" / "temp_txt");
    fs::remove(dir_ / "out" / "run.journal");
    RunOutput redone = run_corvel({"in", "out", "--export-rag-jsonl", "--resume"}, dir_);
    ASSERT_EQ(redone.status, 0) << redone.err;
    EXPECT_EQ(items(), written);
}

TEST_F(Runs, StuckParsesRestartTheIngestWithoutLosingFiles) {
    SKIP_WITHOUT_TEST_HOOKS();
    fs::remove_all(dir_ / "in");
    fs::create_directories(dir_ / "in");
    // Parses that never end hold their threads; after three the ingest is
    // started afresh, and the files that timed out are not tried again.
    for (int i = 1; i <= 4; ++i) {
        std::ofstream(dir_ / "in" / fmt::format("hang{}.txt", i)) << "never read";
    }
    for (int i = 1; i <= 6; ++i) {
        std::ofstream(dir_ / "in" / fmt::format("ok{}.txt", i)) << "words " << i;
    }
    RunOutput r = run_corvel({"in", "out", "--parallel", "2", "--parse-timeout-ms", "300"}, dir_,
                             {{"CORVEL_TEST_HANG_AT_FILE", "hang"}});
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("parses stuck past the timeout"), std::string::npos) << r.err;
    for (int i = 1; i <= 4; ++i) {
        EXPECT_NE(r.err.find(fmt::format("hang{}.txt => parse timeout after 300ms", i)),
                  std::string::npos)
            << r.err;
    }
    const std::string manifest = read_file(dir_ / "out" / "hierarchy.manifest.jsonl");
    for (int i = 1; i <= 6; ++i) {
        EXPECT_NE(manifest.find(fmt::format("\"name\":\"ok{}.txt\"", i)), std::string::npos)
            << manifest;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt,
                         ::testing::Values(InterruptCase{"sigint", SIGINT, 1},
                                           InterruptCase{"sigterm", SIGTERM, 1},
                                           InterruptCase{"twice", SIGINT, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvel::e2e
