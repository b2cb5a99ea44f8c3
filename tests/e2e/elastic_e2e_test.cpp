// Indexing through the built binary against the stand-in server, chunk ids
// that survive a second run, and runs split with --shard.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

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
    EXPECT_EQ(r.status, 0) << r.err;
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
    EXPECT_EQ(r.status, 0) << r.err;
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
        "Invalid --shard value (expected: K/N with 1 <= K <= N)\n\nMinimal usage:"));
}

}  // namespace
}  // namespace corvel::e2e
