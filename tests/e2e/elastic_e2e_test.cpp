// Indexing through the built binary against the stand-in server, chunk ids
// that survive a second run, and runs split with --shard.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "run_binary.h"
#include "scratch_tree.h"
#include "standin.h"
#include "zip_writer.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;
using corvel::testing::StandIn;
using json = nlohmann::json;

const std::vector<std::string> kUnset = {"ELASTIC_URL", "ELASTIC_INDEX", "CORVEL_OCR_LANG",
                                         "http_proxy",  "https_proxy",   "HTTP_PROXY",
                                         "HTTPS_PROXY", "all_proxy",     "ALL_PROXY"};
// Retries wait a millisecond instead of seconds.
const std::map<std::string, std::string> kFastRetries = {{"CORVEL_ELASTIC_BACKOFF_MS", "1"}};

std::string fixture(const std::string& rel) {
    return read_file(fs::path(CORVEL_SOURCE_DIR) / "tests" / "fixtures" / rel);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::string counts_line(const std::string& out) {
    auto at = out.find("Elasticsearch: ");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; ++pos) ++n;
    return n;
}

class Elastic : public ScratchTree {
protected:
    Elastic() : ScratchTree("elastic") {}

    // `count` copies of one document, each one item.
    void documents(int count, const std::string& prefix = "d") {
        const std::string docx = fixture("office/office_text.docx");
        for (int i = 0; i < count; ++i) {
            fs::create_directories(dir_ / "in" / "sub");
            std::ofstream(
                dir_ / "in" / (i % 2 ? "sub" : ".") / (prefix + std::to_string(i) + ".docx"),
                std::ios::binary)
                << docx;
        }
    }
    // An archive of three different files: three items with random temp paths.
    void archive(const std::string& name = "bundle.zip") {
        corvel::testing::write_zip(dir_ / "in" / name,
                                   {{"a/sheet.xlsx", fixture("office/office_sheets.xlsx")},
                                    {"slides.pptx", fixture("office/office_slides.pptx")},
                                    {"text.pdf", fixture("ocr/text.pdf")}});
    }
    RunOutput run(std::vector<std::string> args,
                  const std::map<std::string, std::string>& env = kFastRetries) {
        return run_corvel(args, dir_, env, kUnset);
    }
    std::vector<std::string> manifest_item_ids(const std::string& out) {
        std::vector<std::string> ids;
        for (const auto& line : read_jsonl(dir_ / out / "hierarchy.manifest.jsonl")) {
            if (line["kind"] == "item") ids.push_back(line["id"]);
        }
        return ids;
    }
};

TEST_F(Elastic, IndexesEveryItemOnceUnderItsLineageIdAndNeverShowsThePassword) {
    documents(6);
    archive();
    StandIn server({"--user", "elastic", "--password", "pa55word"});
    ASSERT_TRUE(server.running());
    const std::string port = std::to_string(server.port());
    RunOutput r = run({"in", "out", "--parallel", "2", "--log-level", "verbose", "--elastic-url",
                       "http://elastic:pa55word@127.0.0.1:" + port + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("pa55word"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("pa55word"), std::string::npos) << r.err;
    EXPECT_NE(
        r.err.find(", indexing to http://elastic:***@127.0.0.1:" + port + " index corvel-items\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(counts_line(r.out).substr(0, 48), "Elasticsearch: queued=9 indexed=9 failed=0 batch");

    const auto items = manifest_item_ids("out");
    ASSERT_EQ(items.size(), 9u);
    EXPECT_EQ(sorted(server.accepted_ids()), sorted(items));
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request["authorization"], "Basic ZWxhc3RpYzpwYTU1d29yZA==");
        EXPECT_NE(request["status"].get<int>(), 401) << request;  // the credentials were accepted
    }
    // Each document line carries the lineage id it is stored under and the
    // keys in ascending order.
    for (const auto& request : server.bulk_requests()) {
        std::istringstream body(request["body"].get<std::string>());
        std::string action, document;
        while (std::getline(body, action) && std::getline(body, document)) {
            json a = json::parse(action);
            json d = json::parse(document);
            EXPECT_EQ(a["index"]["_index"], "corvel-items");
            EXPECT_EQ(a["index"]["_id"], d["metadata"]["lineage_id"]);
            EXPECT_EQ(document.rfind("{\"attachments\":", 0), 0u);
        }
    }
}

TEST_F(Elastic, ServiceUnavailableThenSuccessLosesNothing) {
    documents(4);
    StandIn server({"--bulk-plan", "503,503"});
    RunOutput r = run({"in", "out", "--elastic-url", server.url()});
    EXPECT_EQ(r.status, 0) << r.err;
    // The start line alone: retries that succeed are not errors.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.err.rfind("Reading 4 files (", 0), 0u) << r.err;
    EXPECT_EQ(counts_line(r.out), "Elasticsearch: queued=4 indexed=4 failed=0 batches=1");
    EXPECT_EQ(sorted(server.accepted_ids()), sorted(manifest_item_ids("out")));
}

TEST_F(Elastic, PartialFailureResendsOnlyTheRetryableItems) {
    documents(5);
    StandIn server({"--bulk-plan", "partial"});
    RunOutput r = run({"in", "out", "--elastic-url", server.url(), "--elastic-bulk-size", "5",
                       "--elastic-flush-ms", "600000"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(occurrences(r.err, "\nFailed: in/"), 1u) << r.err;
    EXPECT_NE(r.err.find(" => index error: status=400 type=mapper_parsing_exception"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(counts_line(r.out), "Elasticsearch: queued=5 indexed=4 failed=1 batches=2");
    EXPECT_NE(
        r.err.find(
            "Elasticsearch bulk partial failure: failed=1 indexed=3 index=corvel-items "
            "reasons=[1x] status=400 type=mapper_parsing_exception reason=failed to parse field "
            "[content]\n"),
        std::string::npos)
        << r.err;
    auto bulks = server.bulk_requests();
    ASSERT_EQ(bulks.size(), 2u);
    auto first = StandIn::action_ids(bulks[0]["body"]);
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(StandIn::action_ids(bulks[1]["body"]), std::vector<std::string>{first[2]});
    auto accepted = server.accepted_ids();
    EXPECT_EQ(accepted.size(), 4u);
    EXPECT_EQ(std::count(accepted.begin(), accepted.end(), first[1]), 0);
}

TEST_F(Elastic, ServerGoingAwayCostsOnlyTheBatchesItRefused) {
    documents(6);
    StandIn server({"--bulk-plan", "ok,die"});
    RunOutput r = run({"in", "out", "--elastic-url", server.url(), "--elastic-bulk-size", "2",
                       "--elastic-flush-ms", "600000"});
    // The four files whose items the index never took have failed.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(occurrences(r.err, "\nFailed: in/"), 4u) << r.err;
    EXPECT_NE(r.err.find("Completed with 4 failed files:"), std::string::npos) << r.err;
    EXPECT_EQ(counts_line(r.out), "Elasticsearch: queued=6 indexed=2 failed=4 batches=1");
    std::size_t transport = 0;
    for (std::size_t pos = 0;
         (pos = r.err.find("Elasticsearch bulk transport failed: ", pos)) != std::string::npos;
         ++pos) {
        ++transport;
    }
    EXPECT_EQ(transport, 2u) << r.err;
    EXPECT_NE(r.err.find(" (" + server.url() + "/_bulk)\n"), std::string::npos) << r.err;
    EXPECT_EQ(server.accepted_ids().size(), 2u);
    EXPECT_NE(r.out.find("Total data processed:"), std::string::npos);
}

TEST_F(Elastic, BulkSizeSplitsASteadyStream) {
    documents(450);
    StandIn server;
    RunOutput r = run({"in", "out", "--no-local-output", "--elastic-url", server.url(),
                       "--elastic-bulk-size", "200", "--elastic-flush-ms", "600000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(counts_line(r.out), "Elasticsearch: queued=450 indexed=450 failed=0 batches=3");
    std::vector<std::size_t> sizes;
    for (const auto& b : server.bulk_requests())
        sizes.push_back(StandIn::action_ids(b["body"]).size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
    auto ids = sorted(server.accepted_ids());
    EXPECT_EQ(ids.size(), 450u);
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST_F(Elastic, PreflightFailuresEndWithStatusThree) {
    documents(1);
    const std::string dead =
        "http://u:topsecret@127.0.0.1:" + std::to_string(StandIn::unused_port());
    RunOutput unreachable = run({"in", "out", "--elastic-url", dead});
    EXPECT_EQ(unreachable.status, 3);
    EXPECT_TRUE(unreachable.err.starts_with("Elasticsearch preflight check failed: "))
        << unreachable.err;
    EXPECT_TRUE(unreachable.err.ends_with(
        " (http://u:***@127.0.0.1:" + dead.substr(dead.rfind(':') + 1) + "/)\n"))
        << unreachable.err;
    EXPECT_EQ(unreachable.err.find("topsecret"), std::string::npos);
    EXPECT_EQ(unreachable.out, "");

    StandIn refusing({"--create-status", "400", "--error-body-len", "1000"});
    RunOutput refused =
        run({"in", "out", "--elastic-url", refusing.url(), "--elastic-index", "items"});
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(
        refused.err,
        "Elasticsearch preflight check failed: Elasticsearch index create failed: HTTP 400 for " +
            refusing.url() + "/items body={\"error\":\"" + std::string(390, 'x') + "...\n");
    // Nothing was read.
    EXPECT_TRUE(manifest_item_ids("out").empty());
}

TEST_F(Elastic, ChunkDocumentIdsAreStableAcrossRuns) {
    documents(2);
    archive();
    RunOutput first = run({"in", "out1", "--export-rag-jsonl"}, {});
    RunOutput second = run({"in", "out2", "--export-rag-jsonl"}, {});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    auto ids = [&](const std::string& out) {
        std::vector<std::string> v;
        for (const auto& line : read_jsonl(dir_ / out / "exports" / "chunks.rag.jsonl")) {
            v.push_back(line["document_id"]);
            // Archive entries (temporary paths) are named by their lineage id.
            const std::string file = line["metadata"]["source_file"];
            if (file.find("/temp/") != std::string::npos) {
                EXPECT_EQ(line["document_id"], line["metadata"]["lineage_id"]) << file;
            }
        }
        return sorted(v);
    };
    auto one = ids("out1");
    EXPECT_GE(one.size(), 5u);
    EXPECT_EQ(one, ids("out2"));
}

TEST_F(Elastic, ThreeShardsIndexExactlyTheItemsOfAFullRun) {
    documents(12);
    archive("a.zip");
    archive("b.zip");
    StandIn full_server;
    RunOutput full = run({"in", "full", "--elastic-url", full_server.url()});
    ASSERT_EQ(full.status, 0) << full.err;
    const auto everything = sorted(full_server.accepted_ids());
    ASSERT_EQ(everything.size(), 18u);

    StandIn shared;
    std::vector<std::string> manifest_ids;
    for (int k = 1; k <= 3; ++k) {
        const std::string out = "shard" + std::to_string(k);
        RunOutput r =
            run({"in", out, "--shard", std::to_string(k) + "/3", "--elastic-url", shared.url()});
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto& line : read_jsonl(dir_ / out / "hierarchy.manifest.jsonl"))
            manifest_ids.push_back(line["id"]);
    }
    EXPECT_EQ(sorted(shared.accepted_ids()), everything);
    // The shards' manifests are disjoint and together the full one.
    std::vector<std::string> full_manifest;
    for (const auto& line : read_jsonl(dir_ / "full" / "hierarchy.manifest.jsonl"))
        full_manifest.push_back(line["id"]);
    EXPECT_EQ(sorted(manifest_ids), sorted(full_manifest));
}

TEST_F(Elastic, BadShardIsACommandLineError) {
    RunOutput r = run({"in", "out", "--shard", "4/3"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with(
        "Invalid --shard value (expected: K/N with 1 <= K <= N, or auto)\n\nMinimal usage:"));
}

// Bounds small enough for a test: a request that gets no answer ends after
// 1.5 s, one that crawls after a second below 1 KiB/s.
const std::vector<std::string> kShortLimits = {"--elastic-timeout-ms", "1500",
                                               "--elastic-stall-secs", "1"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Whatever way the server fails the bulk requests, the run ends within the
// bounds, each file whose items did not reach the index fails (status 1, a
// Failed line, an "index" line in exceptions.jsonl) and nothing counts as
// indexed; --resume against a healthy server then sends exactly what is
// missing, and the index holds what a clean run gives it.
TEST_F(Elastic, EveryWayABulkRequestFailsFailsItsFilesAndResumeMendsTheIndex) {
    documents(3);
    StandIn clean_server;
    RunOutput clean = run({"in", "clean", "--elastic-url", clean_server.url()});
    ASSERT_EQ(clean.status, 0) << clean.err;
    const auto everything = sorted(clean_server.accepted_ids());
    ASSERT_EQ(everything.size(), 3u);

    for (const char* mode :
         {"hang", "slow", "cut", "500", "413", "garbage", "empty", "emptyitems"}) {
        SCOPED_TRACE(mode);
        fs::remove_all(dir_ / "out");
        StandIn failing({"--bulk-default", mode});
        RunOutput r = run(with({"in", "out", "--elastic-url", failing.url()}, kShortLimits));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(counts_line(r.out).substr(0, 42), "Elasticsearch: queued=3 indexed=0 failed=3");
        for (const char* file : {"in/d0.docx", "in/sub/d1.docx", "in/d2.docx"}) {
            EXPECT_NE(r.err.find(std::string("Failed: ") + file + " => index error: "),
                      std::string::npos)
                << r.err;
        }
        EXPECT_NE(r.err.find("Completed with 3 failed files:"), std::string::npos) << r.err;
        std::size_t index_lines = 0;
        for (const auto& line : read_jsonl(dir_ / "out" / "exceptions.jsonl")) {
            if (line["kind"] != "index") continue;
            ++index_lines;
            EXPECT_TRUE(line["reasons"][0].get<std::string>().starts_with("index error: ")) << line;
        }
        EXPECT_EQ(index_lines, 3u);
        EXPECT_TRUE(failing.accepted_ids().empty());

        StandIn healthy;
        RunOutput resumed = run({"in", "out", "--resume", "--elastic-url", healthy.url()});
        EXPECT_EQ(resumed.status, 0) << resumed.err;
        EXPECT_EQ(sorted(healthy.accepted_ids()), everything);
        EXPECT_EQ(sorted(manifest_item_ids("out")), everything);
        // The failures of the first attempt are mended, not left standing.
        EXPECT_FALSE(fs::exists(dir_ / "out" / "exceptions.jsonl"));
    }
}

// A mailbox whose later documents the index refuses: the run fails it, and
// --resume reads it again from its first batch not acknowledged, so the two
// runs together index what one clean run does.
TEST_F(Elastic, AMailboxTheIndexRefusedInPartIsFinishedByResume) {
    {
        std::ofstream out(dir_ / "in" / "team.mbox", std::ios::binary);
        for (int i = 1; i <= 30; ++i) {
            out << "From s" << i << "@example.com Mon Jan  1 00:00:00 2024\n"
                << "From: S <s" << i << "@example.com>\nSubject: message " << i << "\n"
                << "Message-ID: <m" << i << "@example.com>\nMIME-Version: 1.0\n";
            if (i % 3 == 0) {
                out << "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
                    << "Content-Type: text/plain\n\nBody " << i << ".\n--b\n"
                    << "Content-Type: text/plain\nContent-Disposition: attachment; "
                    << "filename=\"note-" << i << ".txt\"\n\nNote " << i << ".\n--b--\n\n";
            } else {
                out << "Content-Type: text/plain\n\nBody " << i << ".\n\n";
            }
        }
    }
    const std::vector<std::string> small = {"--elastic-bulk-size", "4", "--elastic-flush-ms",
                                            "600000"};
    StandIn clean_server;
    RunOutput clean = run(with({"in", "clean", "--elastic-url", clean_server.url()}, small));
    ASSERT_EQ(clean.status, 0) << clean.err;
    const auto everything = sorted(clean_server.accepted_ids());
    ASSERT_EQ(everything.size(), 40u);

    StandIn failing({"--bulk-plan", "ok,ok,413", "--bulk-default", "ok"});
    RunOutput r = run(with({"in", "out", "--elastic-url", failing.url()}, small));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Failed: in/team.mbox => index error: HTTP 413 for "), std::string::npos)
        << r.err;
    const auto first = failing.accepted_ids();
    EXPECT_EQ(first.size(), 36u);

    StandIn healthy;
    RunOutput resumed = run(with({"in", "out", "--resume", "--elastic-url", healthy.url()}, small));
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    std::set<std::string> together(first.begin(), first.end());
    const auto second = healthy.accepted_ids();
    together.insert(second.begin(), second.end());
    EXPECT_EQ(std::vector<std::string>(together.begin(), together.end()), everything);
    // Every document the first run did not get into the index was sent.
    for (const std::string& id : everything) {
        if (std::find(first.begin(), first.end(), id) == first.end()) {
            EXPECT_NE(std::find(second.begin(), second.end(), id), second.end()) << id;
        }
    }
    EXPECT_EQ(sorted(manifest_item_ids("out")), sorted(manifest_item_ids("clean")));
}

TEST_F(Elastic, APreflightThatGetsNoAnswerEndsWithStatusThree) {
    documents(1);
    StandIn silent({"--root-hang"});
    RunOutput r = run({"in", "out", "--elastic-url", silent.url(), "--elastic-timeout-ms", "1500"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(
        r.err.starts_with("Elasticsearch preflight check failed: Operation timed out after "))
        << r.err;
    EXPECT_TRUE(r.err.ends_with(" (" + silent.url() + "/)\n")) << r.err;
}

// Ctrl-C while the run waits on a server that never answers: one ends it
// after a short grace, two at once; either way --resume finishes the index.
TEST_F(Elastic, InterruptsEndARunWaitingOnTheIndex) {
    documents(2);
    for (int signals : {1, 2}) {
        SCOPED_TRACE(signals);
        fs::remove_all(dir_ / "out");
        StandIn silent({"--bulk-default", "hang"});
        Running running =
            start_corvel({"in", "out", "--elastic-url", silent.url(), "--elastic-flush-ms", "10",
                          "--elastic-timeout-ms", "3600000", "--elastic-stall-secs", "3600"},
                         dir_, kFastRetries, kUnset);
        for (int i = 0; i < 3000 && silent.bulk_requests().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(silent.bulk_requests().empty());
        for (int i = 0; i < signals; ++i) {
            ::kill(running.pid, SIGINT);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        RunOutput r = finish_corvel(running);
        EXPECT_EQ(r.status, 130) << r.err;
        EXPECT_NE(r.err.find("run again with --resume to finish"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Failed: "), std::string::npos) << r.err;

        StandIn healthy;
        RunOutput resumed = run({"in", "out", "--resume", "--elastic-url", healthy.url()});
        EXPECT_EQ(resumed.status, 0) << resumed.err;
        EXPECT_EQ(sorted(healthy.accepted_ids()), sorted(manifest_item_ids("out")));
        EXPECT_EQ(healthy.accepted_ids().size(), 2u);
    }
}

// The lineage ids of the items marked as duplicates in `out`.
std::vector<std::string> duplicate_ids(const fs::path& out) {
    std::vector<std::string> ids;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (entry.path().filename() != "item.json") continue;
        const json doc = json::parse(read_file(entry.path()));
        if (doc["metadata"].contains("duplicate_of")) ids.push_back(doc["metadata"]["lineage_id"]);
    }
    return sorted(ids);
}

// The documents of the bulk requests `server` got, by id, as last sent.
std::map<std::string, json> sent_documents(const StandIn& server) {
    std::map<std::string, json> documents;
    for (const auto& request : server.bulk_requests()) {
        std::istringstream body(request["body"].get<std::string>());
        for (std::string action, document;
             std::getline(body, action) && std::getline(body, document);) {
            documents[json::parse(action)["index"]["_id"]] = json::parse(document);
        }
    }
    return documents;
}

// With --dedupe the small documents of duplicates go to the index once
// every file is written. One the index refuses fails its file as any
// document does (a Failed line, status 1, an "index" line in the report)
// and stays listed in index.pending; --resume sends it and nothing else.
TEST_F(Elastic, DuplicatesSentAgainAreAccountedAndResumeSendsTheRefused) {
    documents(3);
    const std::vector<std::string> args = {
        "in", "out", "--dedupe", "--elastic-bulk-size", "3", "--elastic-flush-ms", "600000"};
    // The three items first, in one request; then the two duplicates.
    StandIn refusing({"--bulk-plan", "ok,413"});
    RunOutput r = run(with(args, {"--elastic-url", refusing.url()}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(counts_line(r.out), "Elasticsearch: queued=5 indexed=3 failed=2 batches=1");
    const auto duplicates = duplicate_ids(dir_ / "out");
    ASSERT_EQ(duplicates.size(), 2u);
    EXPECT_EQ(occurrences(r.err, "\nFailed: in/"), 2u) << r.err;
    EXPECT_NE(r.err.find("Completed with 2 failed files:"), std::string::npos) << r.err;
    std::vector<std::string> reported;
    for (const auto& line : read_jsonl(dir_ / "out" / "exceptions.jsonl")) {
        EXPECT_EQ(line["kind"], "index") << line;
        EXPECT_TRUE(line["reasons"][0].get<std::string>().starts_with("index error: HTTP 413"))
            << line;
        reported.push_back(line["id"]);
    }
    EXPECT_EQ(sorted(reported), duplicates);
    EXPECT_EQ(lines_of(read_file(dir_ / "out" / "index.pending")), duplicates);

    StandIn healthy;
    RunOutput resumed = run(with(args, {"--resume", "--elastic-url", healthy.url()}));
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(counts_line(resumed.out), "Elasticsearch: queued=2 indexed=2 failed=0 batches=1");
    EXPECT_EQ(sorted(healthy.accepted_ids()), duplicates);
    for (const auto& [id, document] : sent_documents(healthy)) {
        EXPECT_EQ(document["content"], "") << id;
        EXPECT_TRUE(document["metadata"].contains("duplicate_of")) << id;
    }
    EXPECT_FALSE(fs::exists(dir_ / "out" / "exceptions.jsonl"));
    EXPECT_FALSE(fs::exists(dir_ / "out" / "index.pending"));
}

// Ctrl-C while the index takes the duplicates' small documents, after the
// files were all written: the run ends interrupted and says what is left,
// fails nothing, and --resume sends exactly those documents, leaving the
// output a clean run leaves (its chunk export was cut to the masters before
// the stop, and the journal says so).
TEST_F(Elastic, AnInterruptWhileTheIndexTakesTheDuplicatesIsFinishedByResume) {
    documents(3);
    for (int i = 0; i < 30; ++i) {
        std::ofstream(dir_ / "in" / ("t" + std::to_string(i) + ".txt")) << "note number " << i;
    }
    const std::vector<std::string> args = {"in",
                                           "out",
                                           "--dedupe",
                                           "--export-rag-jsonl",
                                           "--elastic-bulk-size",
                                           "1",
                                           "--elastic-flush-ms",
                                           "600000"};
    RunOutput clean = run({"in", "clean", "--dedupe", "--export-rag-jsonl"});
    ASSERT_EQ(clean.status, 0) << clean.err;

    // One request per item, answered; the first duplicate's never is.
    std::string plan;
    for (int i = 0; i < 33; ++i) plan += "ok,";
    StandIn stalling({"--bulk-plan", plan + "hang"});
    Running running =
        start_corvel(with(args, {"--elastic-url", stalling.url(), "--elastic-timeout-ms", "3600000",
                                 "--elastic-stall-secs", "3600"}),
                     dir_, kFastRetries, kUnset);
    for (int i = 0; i < 3000 && stalling.bulk_requests().size() < 34; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(stalling.bulk_requests().size(), 34u);
    ::kill(running.pid, SIGINT);
    RunOutput r = finish_corvel(running);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("Interrupted: 0 files not processed, 2 duplicates not indexed; run again "
                         "with --resume to finish\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Failed: "), std::string::npos) << r.err;
    const auto duplicates = duplicate_ids(dir_ / "out");
    ASSERT_EQ(duplicates.size(), 2u);
    EXPECT_EQ(lines_of(read_file(dir_ / "out" / "index.pending")), duplicates);

    StandIn healthy;
    RunOutput resumed = run(with(args, {"--resume", "--elastic-url", healthy.url()}));
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.err.find("does not match"), std::string::npos) << resumed.err;
    EXPECT_NE(resumed.out.find("33 finished before resuming"), std::string::npos) << resumed.out;
    EXPECT_EQ(sorted(healthy.accepted_ids()), duplicates);
    EXPECT_EQ(every_file(dir_ / "out"), every_file(dir_ / "clean"));
}

// No line shows a credential: not a token alone, not a password whose raw
// '/' or '#' keeps the URL from parsing.
TEST_F(Elastic, CredentialsAreMaskedOnEveryLine) {
    documents(1);
    StandIn server;
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string url;
        std::string secret;
        int status;
        std::string shown;  // in the start line or the preflight message
    } cases[] = {
        {"http://Tok3nSecret@127.0.0.1:" + port, "Tok3nSecret", 0,
         "indexing to http://***@127.0.0.1:" + port + " index"},
        {"http://user:12/34pw@127.0.0.1:" + port, "12/34pw", 3, "(http://user:***@127.0.0.1:"},
        {"http://user:" + port + "/pw@127.0.0.1:" + port, port + "/pw", 3, "(http://user:***@"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_ / "out");
        RunOutput r =
            run(with({"in", "out", "--log-level", "verbose", "--elastic-url", c.url},
                     {"--elastic-connect-timeout-ms", "1000", "--elastic-timeout-ms", "2000"}));
        EXPECT_EQ(r.status, c.status) << c.url << "\n" << r.err;
        EXPECT_EQ(r.err.find(c.secret), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(c.secret), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace corvel::e2e
