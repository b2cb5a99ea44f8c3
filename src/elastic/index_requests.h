// Requests to the index made outside the indexer thread, one at a time and
// waited for: the check before a run, and the deletes an update sends for
// the items it removes from the output.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "elastic/http_client.h"

namespace corvel {

struct ElasticSettings;

// Checks that the server answers and that the index exists, creating it when
// the server says 404. Returns the message of the first failure.
std::optional<std::string> elastic_preflight(const std::string& base_url, const std::string& index,
                                             HttpLimits limits = {});

// Why the documents of a bulk delete of `ids` that the server did not
// delete failed, one "id=<id> status=<n> type=<type>[ reason=<reason>]" each.
// An id the index does not hold (404, "not_found") counts as deleted.
std::vector<std::string> delete_failures(const nlohmann::json& response,
                                         const std::vector<std::string>& ids);

struct DeleteOutcome {
    std::uint64_t deleted = 0;
    // One text per document the index still holds, or per request that
    // failed as a whole (naming how many documents it carried).
    std::vector<std::string> failures;
};

// Deletes the documents with these ids from the index through bulk "delete"
// actions, bulk-size ids a request; a request refused by the transport, 429
// or a 5xx is sent again as the settings' retries say.
DeleteOutcome delete_documents(const ElasticSettings& settings,
                               const std::vector<std::string>& ids);

}  // namespace corvel
