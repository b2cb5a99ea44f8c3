// The indexer against the stand-in server (tests/standin).
#include "elastic/indexer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "elastic/http_client.h"
#include "standin.h"

namespace corvel {
namespace {

using corvel::testing::StandIn;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

ItemDocument doc(int i) {
    ItemRecord r;
    r.item_type = "document";
    r.body = "text " + std::to_string(i);
    r.file_path = "/in/file" + std::to_string(i) + ".docx";
    ItemDocument d = build_item_document(r, {});
    stamp_lineage(d, "id" + std::to_string(i), "root", {"root", "id" + std::to_string(i)}, "root",
                  "derived_item");
    return d;
}

ElasticSettings settings_for(const StandIn& server) {
    ElasticSettings s;
    s.base_url = server.url();
    s.backoff = std::chrono::milliseconds(1);
    return s;
}

IndexerStats index_all(const ElasticSettings& s, int count,
                       std::vector<IndexOutcome>* outcomes = nullptr) {
    IndexQueue queue;
    for (int i = 0; i < count; ++i) queue.send(IndexEntry(doc(i), 100 + i));
    queue.close();
    IndexerHooks hooks;
    if (outcomes) hooks.outcome = [&](IndexOutcome o) { outcomes->push_back(std::move(o)); };
    return run_indexer(s, queue, hooks);
}

// The tag of each outcome with its error text ("" when indexed).
std::map<std::uint64_t, std::string> by_tag(const std::vector<IndexOutcome>& outcomes) {
    std::map<std::uint64_t, std::string> out;
    for (const auto& o : outcomes) {
        EXPECT_EQ(out.count(o.tag), 0u) << "two outcomes for " << o.tag;
        out[o.tag] = o.error ? o.error->message : "";
    }
    return out;
}

std::vector<std::size_t> batch_sizes(const StandIn& server) {
    std::vector<std::size_t> sizes;
    for (const auto& r : server.bulk_requests())
        sizes.push_back(StandIn::action_ids(r["body"]).size());
    return sizes;
}

TEST(Preflight, CreatesMissingIndexAndLeavesExistingOne) {
    StandIn fresh;
    ASSERT_TRUE(fresh.running());
    EXPECT_EQ(elastic_preflight(fresh.url(), "corvel-items"), std::nullopt);
    auto r = fresh.requests();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]["method"], "GET");
    EXPECT_EQ(r[0]["path"], "/");
    EXPECT_EQ(r[1]["method"], "HEAD");
    EXPECT_EQ(r[1]["path"], "/corvel-items");
    EXPECT_EQ(r[2]["method"], "PUT");
    EXPECT_EQ(r[2]["body"], "{}");
    EXPECT_EQ(r[2]["content_type"], "application/json");

    StandIn existing({"--index-exists", "idx"});
    EXPECT_EQ(elastic_preflight(existing.url(), "idx"), std::nullopt);
    EXPECT_EQ(existing.requests().size(), 2u);
}

TEST(Preflight, FailureMessages) {
    const std::string body400 = std::string("{\"error\":\"") + std::string(390, 'x');
    struct Case {
        std::vector<std::string> options;
        std::string expected;  // {} = the server's URL
    } cases[] = {
        {{"--root-status", "500"}, "HTTP 500 from {}/"},
        // A HEAD answer has no body to show.
        {{"--head-status", "403", "--error-body-len", "1000"},
         "Elasticsearch index check failed: HTTP 403 from {}/corvel-items body="},
        {{"--head-status", "301"},
         "Elasticsearch index check failed: HTTP 301 from {}/corvel-items"},
        {{"--create-status", "400", "--error-body-len", "1000"},
         "Elasticsearch index create failed: HTTP 400 for {}/corvel-items body=" + body400 + "..."},
        {{"--create-status", "400", "--error-body-len", "300"},
         "Elasticsearch index create failed: HTTP 400 for {}/corvel-items body={\"error\":\"" +
             std::string(288, 'x') + "\"}"},
    };
    for (const auto& c : cases) {
        StandIn server(c.options);
        ASSERT_TRUE(server.running());
        std::string expected = c.expected;
        expected.replace(expected.find("{}"), 2, server.url());
        EXPECT_EQ(elastic_preflight(server.url(), "corvel-items").value_or("passed"), expected);
    }
}

TEST(Preflight, UnreachableServerAndCredentials) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(StandIn::unused_port());
    auto message = elastic_preflight(dead, "corvel-items");
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->ends_with(" (" + dead + "/)")) << *message;

    StandIn secured({"--user", "elastic", "--password", "s3cret"});
    const std::string base = "http://elastic:s3cret@127.0.0.1:" + std::to_string(secured.port());
    EXPECT_EQ(elastic_preflight(base, "corvel-items"), std::nullopt);
    EXPECT_EQ(secured.requests().front()["authorization"], "Basic ZWxhc3RpYzpzM2NyZXQ=");
    const std::string wrong = "http://elastic:wrong@127.0.0.1:" + std::to_string(secured.port());
    EXPECT_EQ(elastic_preflight(wrong, "corvel-items").value_or(""),
              "HTTP 401 from http://elastic:***@127.0.0.1:" + std::to_string(secured.port()) + "/");
}

TEST(Indexer, SteadyStreamGoesOutInBulkSizeBatches) {
    StandIn server;
    ElasticSettings s = settings_for(server);
    s.bulk_size = 200;
    IndexerStats stats = index_all(s, 450);
    EXPECT_EQ(stats.queued, 450u);
    EXPECT_EQ(stats.indexed, 450u);
    EXPECT_EQ(stats.failed, 0u);
    EXPECT_EQ(stats.batches, 3u);
    EXPECT_EQ(batch_sizes(server), (std::vector<std::size_t>{200, 200, 50}));
    auto ids = server.accepted_ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(ids.size(), 450u);
    // The body is NDJSON with a final line feed, sent as such.
    auto first = server.bulk_requests().front();
    EXPECT_EQ(first["content_type"], "application/x-ndjson");
    EXPECT_TRUE(first["body"].get<std::string>().starts_with(
        "{\"index\":{\"_id\":\"id0\",\"_index\":\"corvel-items\"}}\n{\"attachments\":[],"
        "\"content\":\"text 0\""));
}

TEST(Indexer, IdleIntervalSendsAPartialBatch) {
    StandIn server;
    ElasticSettings s = settings_for(server);
    s.bulk_size = 100;
    s.flush_interval = std::chrono::milliseconds(200);
    IndexQueue queue;
    IndexerStats stats;
    std::thread indexer([&] { stats = run_indexer(s, queue); });
    for (int i = 0; i < 3; ++i) queue.send(doc(i));
    // Nothing more arrives: the three go out after one idle interval.
    for (int i = 0; i < 1000 && server.bulk_requests().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ItemDocument late[] = {doc(3), doc(4)};
    for (auto& d : late) queue.send(std::move(d));
    queue.close();
    indexer.join();
    EXPECT_EQ(batch_sizes(server), (std::vector<std::size_t>{3, 2}));
    EXPECT_EQ(stats.indexed, 5u);
}

TEST(Indexer, RefusedAndDroppedRequestsAreRetriedWithoutLoss) {
    StandIn server({"--bulk-plan", "503,drop,429"});
    CaptureStderr();
    IndexerStats stats = index_all(settings_for(server), 5);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(stats.indexed, 5u);
    EXPECT_EQ(stats.failed, 0u);
    EXPECT_EQ(stats.batches, 1u);
    EXPECT_EQ(batch_sizes(server), (std::vector<std::size_t>{5, 5, 5, 5}));
    EXPECT_EQ(server.accepted_ids().size(), 5u);
}

TEST(Indexer, PartialFailureResendsOnlyRetryableItems) {
    StandIn server({"--bulk-plan", "partial"});
    CaptureStderr();
    IndexerStats stats = index_all(settings_for(server), 5);
    EXPECT_EQ(GetCapturedStderr(),
              "Elasticsearch bulk partial failure: failed=1 indexed=3 index=corvel-items "
              "reasons=[1x] status=400 "
              "type=mapper_parsing_exception reason=failed to parse field [content]\n");
    EXPECT_EQ(stats.indexed, 4u);
    EXPECT_EQ(stats.failed, 1u);
    EXPECT_EQ(stats.batches, 2u);
    auto bulks = server.bulk_requests();
    ASSERT_EQ(bulks.size(), 2u);
    EXPECT_EQ(StandIn::action_ids(bulks[1]["body"]), (std::vector<std::string>{"id2"}));
}

TEST(Indexer, WithoutRetriesThePartialFailureIsReportedWhole) {
    StandIn server({"--bulk-plan", "partial"});
    ElasticSettings s = settings_for(server);
    s.max_retries = 0;
    s.verbose = true;
    CaptureStderr();
    IndexerStats stats = index_all(s, 3);
    EXPECT_EQ(
        GetCapturedStderr(),
        "Elasticsearch bulk partial failure: failed=2 indexed=1 index=corvel-items reasons=[1x] "
        "status=400 "
        "type=mapper_parsing_exception reason=failed to parse field [content] | [1x] status=429 "
        "type=es_rejected_execution_exception\n"
        "Elasticsearch bulk failure sample: doc=/in/file1.docx status=400 "
        "type=mapper_parsing_exception "
        "reason=failed to parse field [content]\n"
        "Elasticsearch bulk failure sample: doc=/in/file2.docx status=429 "
        "type=es_rejected_execution_exception\n");
    EXPECT_EQ(stats.indexed, 1u);
    EXPECT_EQ(stats.failed, 2u);
}

TEST(Indexer, AnswersThatAreNotRetriedFailTheBatch) {
    struct Case {
        const char* plan;
        std::string message;  // {} = the bulk URL
        std::uint64_t batches;
    } cases[] = {
        {"302", "Elasticsearch bulk status 302 for {}\n", 1},
        {"400",
         "Elasticsearch bulk request failed: HTTP 400 for {} body={\"error\": {\"type\": "
         "\"es_rejected_execution_exception\", \"reason\": \"stand-in answered 400\"}, \"status\": "
         "400}\n",
         0},
        {"garbage", "Elasticsearch response parse error: [json.exception.parse_error.101]", 1},
        {"noitems",
         "Elasticsearch bulk partial failure: failed=2 indexed=0 index=corvel-items reasons=[2x] "
         "invalid_bulk_items_payload\n",
         1},
    };
    for (const auto& c : cases) {
        StandIn server({"--bulk-plan", c.plan});
        ElasticSettings s = settings_for(server);
        std::string message = c.message;
        if (auto at = message.find("{}"); at != std::string::npos) {
            message.replace(at, 2, server.url() + "/_bulk");
        }
        CaptureStderr();
        IndexerStats stats = index_all(s, 2);
        EXPECT_TRUE(GetCapturedStderr().starts_with(message)) << c.plan;
        EXPECT_EQ(stats.failed, 2u) << c.plan;
        EXPECT_EQ(stats.indexed, 0u) << c.plan;
        EXPECT_EQ(stats.batches, c.batches) << c.plan;
        EXPECT_EQ(server.bulk_requests().size(), 1u) << c.plan;  // none of these is sent again
    }
}

TEST(Indexer, GivesUpAfterThreeRetries) {
    StandIn server({"--bulk-plan", "503,503,503,503,400"});
    CaptureStderr();
    IndexerStats stats = index_all(settings_for(server), 2);
    std::string err = GetCapturedStderr();
    EXPECT_TRUE(
        err.starts_with("Elasticsearch bulk request failed: HTTP 503 for " + server.url() +
                        "/_bulk body={\"error\": {\"type\": \"unavailable_shards_exception\""))
        << err;
    EXPECT_EQ(stats.failed, 2u);
    EXPECT_EQ(stats.batches, 0u);
    EXPECT_EQ(server.bulk_requests().size(), 4u);
}

TEST(Indexer, UnreachableServerCostsEachBatchOnce) {
    ElasticSettings s;
    s.base_url = "http://127.0.0.1:" + std::to_string(StandIn::unused_port());
    s.backoff = std::chrono::milliseconds(1);
    s.bulk_size = 2;
    CaptureStderr();
    IndexerStats stats = index_all(s, 3);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(stats.queued, 3u);
    EXPECT_EQ(stats.failed, 3u);
    EXPECT_EQ(stats.batches, 0u);
    // One message per batch, naming the bulk URL.
    const std::string tail = " (" + s.base_url + "/_bulk)\n";
    std::size_t lines = 0, pos = 0;
    while ((pos = err.find("Elasticsearch bulk transport failed: ", pos)) != std::string::npos) {
        ++lines;
        ++pos;
    }
    EXPECT_EQ(lines, 2u) << err;
    EXPECT_TRUE(err.ends_with(tail)) << err;
}

TEST(IndexerHandle, ClosedQueueDropsDocumentsAndCountsArePrinted) {
    StandIn server;
    Indexer indexer(settings_for(server));
    indexer.submit(doc(0));
    indexer.close();
    CaptureStderr();
    indexer.submit(doc(1));
    EXPECT_EQ(GetCapturedStderr(),
              "Elasticsearch queue closed; skipping index: sending on a disconnected channel\n");
    ::testing::internal::CaptureStdout();
    indexer.finish();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Elasticsearch: queued=1 indexed=1 failed=0 batches=1\n");
    EXPECT_EQ(server.accepted_ids(), std::vector<std::string>{"id0"});
}

TEST(Indexer, EveryDocumentComesBackOnceWithItsOutcome) {
    StandIn server({"--bulk-plan", "partial"});
    std::vector<IndexOutcome> outcomes;
    CaptureStderr();
    index_all(settings_for(server), 5, &outcomes);
    GetCapturedStderr();
    const auto outcome = by_tag(outcomes);
    ASSERT_EQ(outcome.size(), 5u);
    for (std::uint64_t tag : {100, 102, 103, 104}) EXPECT_EQ(outcome.at(tag), "") << tag;
    EXPECT_EQ(outcome.at(101),
              "index error: status=400 type=mapper_parsing_exception reason=failed to parse "
              "field [content]");
    for (const auto& o : outcomes) {
        if (o.error) {
            EXPECT_EQ(o.error->kind, ErrorKind::index);
        }
    }
}

// Each way a server can fail a bulk request ends the request within the
// limits and fails every document of it; none counts as indexed.
TEST(Indexer, FaultyAnswersFailEveryDocumentWithinTheLimits) {
    struct Case {
        const char* step;
        const char* error;  // the start of each document's error, {} = the bulk URL
    } cases[] = {
        {"hang", "index error: Operation timed out after "},
        {"slow", "index error: Operation too slow. Less than 1024 bytes/sec transferred "},
        {"cut", "index error: transfer closed with "},
        {"500", "index error: HTTP 500 for {}"},
        {"413", "index error: HTTP 413 for {}"},
        {"garbage", "index error: the answer from {} is not JSON"},
        {"empty", "index error: invalid_bulk_items_payload"},
        {"emptyitems", "index error: missing_bulk_index_result"},
    };
    for (const auto& c : cases) {
        StandIn server({"--bulk-default", c.step});
        ElasticSettings s = settings_for(server);
        s.limits.total = std::chrono::milliseconds(c.step == std::string("slow") ? 60000 : 1500);
        s.limits.stall = std::chrono::seconds(2);
        s.max_retries = 1;
        std::vector<IndexOutcome> outcomes;
        CaptureStderr();
        IndexerStats stats = index_all(s, 3, &outcomes);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(stats.indexed, 0u) << c.step;
        EXPECT_EQ(stats.failed, 3u) << c.step;
        std::string expected = c.error;
        if (auto at = expected.find("{}"); at != std::string::npos) {
            expected.replace(at, 2, server.url() + "/_bulk");
        }
        const auto outcome = by_tag(outcomes);
        ASSERT_EQ(outcome.size(), 3u) << c.step;
        for (const auto& [tag, error] : outcome) {
            EXPECT_TRUE(error.starts_with(expected)) << c.step << ": " << error;
        }
        EXPECT_FALSE(err.empty()) << c.step;
    }
}

TEST(Indexer, AServerThatIsGoneCostsAFewTimeoutsAndNoMore) {
    StandIn server({"--bulk-default", "hang"});
    ElasticSettings s = settings_for(server);
    s.bulk_size = 1;
    s.limits.total = std::chrono::milliseconds(500);
    std::vector<IndexOutcome> outcomes;
    CaptureStderr();
    IndexerStats stats = index_all(s, 5, &outcomes);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(stats.failed, 5u);
    // The first batch is tried four times, the two after it once each, and
    // the rest are not sent.
    EXPECT_EQ(server.bulk_requests().size(), 6u);
    EXPECT_NE(err.find("Elasticsearch server gone: the last 3 bulk requests got no answer (" +
                       server.url() + "/_bulk); no more documents are sent\n"),
              std::string::npos)
        << err;
    const auto outcome = by_tag(outcomes);
    ASSERT_EQ(outcome.size(), 5u);
    EXPECT_EQ(outcome.at(104),
              "index error: not sent: the server did not answer the last 3 bulk "
              "requests (" +
                  server.url() + "/_bulk)");
}

TEST(Indexer, CancellingCutsOffTheRequestAndEndsTheRestAsInterrupted) {
    StandIn server({"--bulk-default", "hang"});
    ElasticSettings s = settings_for(server);
    s.bulk_size = 2;
    s.limits.total = std::chrono::hours(1);
    std::atomic<bool> cancel{false};
    IndexQueue queue;
    for (int i = 0; i < 5; ++i) queue.send(IndexEntry(doc(i), i));
    std::vector<IndexOutcome> outcomes;
    IndexerHooks hooks;
    hooks.cancel = &cancel;
    hooks.outcome = [&](IndexOutcome o) { outcomes.push_back(std::move(o)); };
    IndexerStats stats;
    std::thread indexer([&] { stats = run_indexer(s, queue, hooks); });
    for (int i = 0; i < 1000 && server.bulk_requests().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel = true;
    queue.close();
    indexer.join();
    EXPECT_EQ(stats.failed, 5u);
    EXPECT_EQ(server.bulk_requests().size(), 1u);
    const auto outcome = by_tag(outcomes);
    ASSERT_EQ(outcome.size(), 5u);
    for (const auto& o : outcomes) {
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->kind, ErrorKind::interrupted);
    }
}

TEST(IndexerHandle, AFullQueueHoldsTheSenderUntilItGivesUp) {
    StandIn server({"--bulk-default", "hang"});
    ElasticSettings s = settings_for(server);
    s.bulk_size = 1;
    s.queue_documents = 2;
    s.limits.total = std::chrono::hours(1);
    Indexer indexer(s);
    int asked = 0;
    auto give_up = [&] { return ++asked >= 3; };
    int queued = 0;
    for (int i = 0; i < 6; ++i) queued += indexer.submit(doc(i), i, give_up) ? 1 : 0;
    // One document in flight, two waiting; the others were refused once
    // the sender gave up.
    EXPECT_GE(queued, 2);
    EXPECT_LE(queued, 3);
    EXPECT_GE(asked, 3);
    indexer.close();
    indexer.stop_after(std::chrono::milliseconds(0));
    EXPECT_TRUE(indexer.wait_for(std::chrono::seconds(60)));
    const auto outcomes = indexer.take_outcomes();
    EXPECT_EQ(outcomes.size(), static_cast<std::size_t>(queued));
    for (const auto& o : outcomes) {
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->kind, ErrorKind::interrupted);
    }
}

TEST(Preflight, AServerThatNeverAnswersEndsThePreflight) {
    StandIn server({"--root-hang"});
    HttpLimits limits;
    limits.total = std::chrono::milliseconds(500);
    auto message = elastic_preflight(server.url(), "corvel-items", limits);
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->starts_with("Operation timed out after ")) << *message;
    EXPECT_TRUE(message->ends_with(" (" + server.url() + "/)")) << *message;
}

}  // namespace
}  // namespace corvel
