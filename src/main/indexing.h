// The indexer's settings from the run configuration.
#pragma once

#include <optional>
#include <string>

#include "elastic/indexer.h"
#include "main/config.h"

namespace corvel {

HttpLimits http_limits(const ElasticConfig& config);
ElasticSettings elastic_settings(const ElasticConfig& config, bool verbose);

// With an index: why the run cannot use it (it does not answer, or does
// not let the run write to its index). Nothing without one.
std::optional<std::string> index_refusal(const RunConfig& config);

}  // namespace corvel
