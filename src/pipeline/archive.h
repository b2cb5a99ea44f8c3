// Archive expansion (ZIP, 7z, tar and compressed files): unpack an archive work item into a fresh
// container directory and list its supported entries as child work items.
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

// The archive format a file's name announces: "zip", "7z", "tar",
// "tar_gz", "tar_bz2", "tar_xz", or a single compressed file "gz", "bz2",
// "xz". It names the container in the manifest and prefixes its errors.
std::string archive_format_name(const std::filesystem::path& archive);

// Unpacks any of the formats above; error texts start with the format name
// ("zip open error: ...", "7z expanded bytes ... exceeded max ...").
Status extract_archive(const std::filesystem::path& archive,
                       const std::filesystem::path& destination, std::uint64_t limit);

// Worker side: ArchiveExpandedMessage or FailedMessage.
WorkerMessage expand_archive(const WorkItem& archive, const ArchiveSettings& settings);

// Include/exclude test on a path's full text (plain, case-sensitive substrings).
bool passes_patterns(const std::string& name, const std::vector<std::string>& include,
                     const std::vector<std::string>& exclude);

}  // namespace corvel
