#include "elastic/bulk.h"

#include <gtest/gtest.h>

#include "elastic/http_client.h"

namespace corvel {
namespace {

using json = nlohmann::json;

ItemDocument sample_document() {
    ItemRecord r;
    r.item_type = "email";
    r.subject = "Quarterly";
    r.from = "a@example.org";
    r.to = {"b@example.org"};
    r.date = "Tue, 5 Mar 2024 10:20:30 +0100";
    r.message_id = "<m1@example.org>";
    r.body = "Hello there";
    r.file_path = "/data/box.msg";
    r.folder_path = "Inbox";
    CalendarInfo c;
    c.start = "2024-03-05T10:00:00Z";
    c.attendees = {"x"};
    r.calendar = c;
    ItemDocument d = build_item_document(r, {AttachmentInfo{"a.txt", 3, "", "attachments/a.txt"}});
    stamp_lineage(d, "id1", "root1", {"root1", "id1"}, "root1", "derived_item");
    return d;
}

TEST(BulkDocument, SameKeysAsItemJsonSortedWithDateAdjusted) {
    ItemDocument d = sample_document();
    json expected = json::parse(item_json(d));
    expected["metadata"]["headers"]["date"] = "2024-03-05T10:20:30+01:00";
    const json value = document_value(d);
    EXPECT_EQ(value, expected);
    const std::string text = value.dump();
    // Keys in ascending byte order at every level.
    EXPECT_EQ(
        text.rfind("{\"attachments\":[{\"content_type\":\"\",\"filename\":\"a.txt\",\"path\":", 0),
        0u)
        << text;
    EXPECT_LT(text.find("\"content\":"), text.find("\"metadata\":"));
    EXPECT_LT(text.find("\"calendar\":{\"all_day\":false,\"attendees\":[\"x\"]"),
              text.find("\"depth\":1"));
    // Unset optionals and empty lists stay out, like item.json.
    ItemDocument bare = build_item_document(ItemRecord{}, {});
    bare.metadata.headers.date = "not a date";
    json bare_value = document_value(bare);
    EXPECT_FALSE(bare_value["metadata"].contains("lineage_id"));
    EXPECT_FALSE(bare_value["metadata"].contains("chunks"));
    EXPECT_FALSE(bare_value["metadata"].contains("calendar"));
    EXPECT_TRUE(bare_value["metadata"]["headers"]["date"].is_null());
    // item.json itself keeps the date as it was.
    EXPECT_NE(item_json(d).find("\"date\": \"Tue, 5 Mar 2024 10:20:30 +0100\""), std::string::npos);
}

TEST(BulkDocument, ActionLineNamesIndexAndLineageId) {
    EXPECT_EQ(action_line("corvel-items", std::string("abc")),
              R"({"index":{"_id":"abc","_index":"corvel-items"}})");
    EXPECT_EQ(action_line("i\"x", std::nullopt), R"({"index":{"_index":"i\"x"}})");
}

BulkEvaluation evaluate(const char* text, std::size_t n) {
    return evaluate_bulk_response(json::parse(text), n);
}

TEST(BulkResponse, ErrorsFalseMeansEveryItemListedIndexed) {
    auto e = evaluate(
        R"({"errors":false,"items":[{"index":{"status":500,"error":{"type":"x"}}},{},{}]})", 3);
    EXPECT_EQ(e.failed_items, 0u);
    EXPECT_TRUE(e.failures.empty());
}

TEST(BulkResponse, AnAnswerThatDoesNotAccountForEveryItemFailsTheRest) {
    struct Case {
        const char* answer;
        std::uint64_t failed;
        const char* reasons;
    } cases[] = {
        {R"({})", 3, "[3x] invalid_bulk_items_payload"},
        {R"({"errors":"true"})", 3, "[3x] invalid_bulk_items_payload"},
        {R"([])", 3, "[3x] invalid_bulk_items_payload"},
        {R"({"errors":true,"items":[]})", 3, "[3x] missing_bulk_index_result"},
        {R"({"errors":false,"items":[]})", 3, "[3x] missing_bulk_index_result"},
        {R"({"errors":false,"items":[{"index":{"status":201}}]})", 2,
         "[2x] missing_bulk_index_result"},
        {R"({"errors":true,"items":[{"index":{"status":400,"error":{"type":"t"}}}]})", 3,
         "[2x] missing_bulk_index_result | [1x] status=400 type=t"},
    };
    for (const auto& c : cases) {
        auto e = evaluate(c.answer, 3);
        EXPECT_EQ(e.failed_items, c.failed) << c.answer;
        EXPECT_EQ(report_failures(e.failures, {}).reasons, c.reasons) << c.answer;
        for (const auto& f : e.failures) EXPECT_FALSE(f.retryable) << c.answer;
    }
}

TEST(BulkResponse, ItemFailuresGiveKeysAndRetryability) {
    auto e = evaluate(R"({"errors":true,"items":[
        {"index":{"status":201}},
        {"index":{"status":400,"error":{"type":"mapper_parsing_exception","reason":"bad field"}}},
        {"index":{"status":429,"error":{"type":"es_rejected_execution_exception"}}},
        {"index":{"status":200,"error":{"type":"odd"}}},
        {"index":{"status":"201","error":{"type":"t","reason":""}}},
        {"index":{"status":503}},
        {"create":{"status":201}},
        {"index":{"status":400,"error":"text"}}]})",
                      8);
    EXPECT_EQ(e.failed_items, 7u);
    ASSERT_EQ(e.failures.size(), 7u);
    struct Want {
        std::size_t position;
        const char* key;
        bool retryable;
    } want[] = {
        {1, "status=400 type=mapper_parsing_exception reason=bad field", false},
        {2, "status=429 type=es_rejected_execution_exception", true},
        {3, "status=200 type=odd", false},
        {4, "status=500 type=t", true},
        {5, "status=503 type=unknown_error", true},
        {6, "missing_bulk_index_result", false},
        {7, "status=400 type=unknown_error", false},
    };
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(e.failures[i].position, want[i].position);
        EXPECT_EQ(e.failures[i].key, want[i].key);
        EXPECT_EQ(e.failures[i].retryable, want[i].retryable) << want[i].key;
    }
}

TEST(BulkResponse, PayloadWithoutItemsFailsTheBatch) {
    auto e = evaluate(R"({"errors":true,"items":{}})", 4);
    EXPECT_EQ(e.failed_items, 4u);
    FailureReport r = report_failures(e.failures, {});
    EXPECT_EQ(r.reasons, "[4x] invalid_bulk_items_payload");
    EXPECT_TRUE(r.samples.empty());
}

TEST(BulkResponse, LongReasonIsCut) {
    std::string reason(300, 'r');
    auto e = evaluate_bulk_response(
        json{{"errors", true},
             {"items",
              {{{"index", {{"status", 400}, {"error", {{"type", "t"}, {"reason", reason}}}}}}}}},
        1);
    ASSERT_EQ(e.failures.size(), 1u);
    EXPECT_EQ(e.failures[0].key, "status=400 type=t reason=" + std::string(240, 'r') + "...");
}

TEST(BulkReport, OrderedByCountThenKeyWithSixSamples) {
    std::vector<BulkFailure> failures;
    for (std::size_t i = 0; i < 8; ++i)
        failures.push_back({i, "status=400 type=same", false, true});
    FailureReport same = report_failures(failures, {"a", "b", "c", "d", "e", "f", "g"});
    EXPECT_EQ(same.reasons, "[8x] status=400 type=same");
    ASSERT_EQ(same.samples.size(), 6u);
    EXPECT_EQ(same.samples[0], "doc=a status=400 type=same");
    EXPECT_EQ(same.samples[5], "doc=f status=400 type=same");

    FailureReport mixed = report_failures({{0, "z", false, true},
                                           {1, "b", false, true},
                                           {2, "a", false, true},
                                           {9, "b", false, true}},
                                          {"p", "q", "r"});
    EXPECT_EQ(mixed.reasons, "[2x] b | [1x] a | [1x] z");
    EXPECT_EQ(mixed.samples.back(), "doc=<unknown> b");
}

TEST(UrlMask, PasswordNeverShown) {
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"https://user:secret@host:9200", "https://user:***@host:9200"},
        {"https://user:secret@host:9200/_bulk", "https://user:***@host:9200/_bulk"},
        {"http://user:p@ss:w@rd@host/x", "http://user:***@host/x"},
        // A user part alone is a token.
        {"http://TOKEN@host:9200", "http://***@host:9200"},
        {"http://user@host:9200/_bulk", "http://***@host:9200/_bulk"},
        // Raw '/', '?' or '#' in a password: the URL does not parse, and the
        // last '@' still ends the user part.
        {"http://user:pa/ss@host:9200", "http://user:***@host:9200"},
        {"http://user:12/34@host:9200/_bulk", "http://user:***@host:9200/_bulk"},
        {"http://user:p?ss@host", "http://user:***@host"},
        {"http://user:p#ss@host/", "http://user:***@host/"},
        {"http://to/ken@host", "http://***@host"},
        // An '@' in a path reads the same way: masked rather than guessed.
        {"http://host:9200/a@b", "http://host:***@b"},
        {"http://host:9200/a", "http://host:9200/a"},
        {"user:secret@host:9200", "user:***@host:9200"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_url(c.url), c.shown) << c.url;
    EXPECT_EQ(mask_credentials("Failed for user:secret@host twice user:secret@",
                               "http://user:secret@host"),
              "Failed for user:***@host twice user:***@");
    // A piece of the URL quoted alone.
    EXPECT_EQ(mask_credentials("Could not resolve host: pa; bad port 12/34",
                               "http://user:12/34@host:9200"),
              "Could not resolve host: pa; bad port ***");
    EXPECT_EQ(mask_credentials("no credentials here", "http://host:9200"), "no credentials here");
    EXPECT_EQ(mask_credentials("token abcdef0123 refused", "http://abcdef0123@host"),
              "token *** refused");
}

}  // namespace
}  // namespace corvel
