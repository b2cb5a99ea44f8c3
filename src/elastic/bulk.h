// The pieces of a bulk request that need no network: the document as the
// generic JSON value of the body, the action line, and the evaluation of a
// bulk response into failure keys and samples.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output/item_document.h"

namespace corvel {

// The document with exactly the keys of its item.json, every object's keys
// in ascending byte order (nlohmann::json keeps objects sorted), and
// metadata.headers.date replaced by its RFC 3339 form or null.
nlohmann::json document_value(const ItemDocument& document);

// {"index":{"_id":"<id>","_index":"<index>"}} without a line feed; the id is
// left out when there is none. Indexing under the lineage id makes a resent
// batch or a second run overwrite instead of adding a copy.
std::string action_line(std::string_view index, const std::optional<std::string>& id);

// One failed entry of a bulk response.
struct BulkFailure {
    std::size_t position = 0;  // element of "items" (document of the request)
    std::string key;           // "status=.. type=.. [reason=..]" or a payload key
    bool retryable = false;    // 429 or 5xx: worth sending again
    bool sampled = true;       // payload-level failures give no sample
};

struct BulkEvaluation {
    std::uint64_t failed_items = 0;
    std::vector<BulkFailure> failures;
};

// Evaluates a parsed bulk response for a request of n documents. Without an
// "items" array every document failed ("invalid_bulk_items_payload"); each
// document past the end of "items" failed ("missing_bulk_index_result"),
// whatever "errors" says.
BulkEvaluation evaluate_bulk_response(const nlohmann::json& response, std::size_t n);

struct FailureReport {
    std::string reasons;               // "[2x] key | [1x] key"
    std::vector<std::string> samples;  // at most six "doc={} {}"
};

// Counts the keys of `failures` (highest count first, then key text) and
// takes up to six samples named by the file paths of the request's documents.
FailureReport report_failures(const std::vector<BulkFailure>& failures,
                              const std::vector<std::string_view>& file_paths);

}  // namespace corvel
