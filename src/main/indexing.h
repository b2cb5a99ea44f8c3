// The indexer's settings from the run configuration.
#pragma once

#include "elastic/indexer.h"
#include "main/config.h"

namespace corvel {

HttpLimits http_limits(const ElasticConfig& config);
ElasticSettings elastic_settings(const ElasticConfig& config, bool verbose);

}  // namespace corvel
