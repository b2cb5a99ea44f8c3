#include "main/indexing.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "elastic/index_requests.h"

namespace corvel {

HttpLimits http_limits(const ElasticConfig& config) {
    HttpLimits limits;
    limits.connect = config.connect_timeout;
    limits.total = config.request_timeout;
    limits.stall = config.stall_timeout;
    return limits;
}

ElasticSettings elastic_settings(const ElasticConfig& config, bool verbose) {
    ElasticSettings s;
    s.base_url = config.url;
    s.index = config.index;
    s.flush_interval = config.flush_interval;
    s.bulk_size = config.bulk_size;
    s.verbose = verbose;
    s.limits = http_limits(config);
    // The end-to-end tests shorten the retry backoff through this variable;
    // it is deliberately not an option: users have no reason to hammer a
    // cluster that is already refusing work.
    if (const char* text = std::getenv("CORVEL_ELASTIC_BACKOFF_MS")) {
        char* end = nullptr;
        const unsigned long long ms = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0' && ms <= 3600000) s.backoff = std::chrono::milliseconds(ms);
    }
    return s;
}

std::optional<std::string> index_refusal(const RunConfig& config) {
    if (!config.elastic) return std::nullopt;
    std::optional<std::string> failure =
        elastic_preflight(config.elastic->url, config.elastic->index, http_limits(*config.elastic));
    if (!failure) return std::nullopt;
    return fmt::format("Elasticsearch preflight check failed: {}", *failure);
}

}  // namespace corvel
