// ZIP expansion: unpack an archive work item into a fresh container
// directory and list its supported entries as child work items.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "pipeline/worker_message.h"

namespace corvel {

struct ArchiveSettings {
    std::vector<std::string> include_patterns;
    std::vector<std::string> exclude_patterns;
    std::uint64_t max_expanded_bytes = 20000000000ULL;
};

// "1023 B", "1.50 KiB", ... "2.00 TiB".
std::string readable_size(std::uint64_t bytes);

Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                       std::uint64_t limit);

// Worker side: ArchiveExpandedMessage or FailedMessage.
WorkerMessage expand_archive(const WorkItem& archive, const ArchiveSettings& settings);

// Include/exclude test on a path's full text (plain, case-sensitive substrings).
bool passes_patterns(const std::string& name, const std::vector<std::string>& include,
                     const std::vector<std::string>& exclude);

}  // namespace corvel

