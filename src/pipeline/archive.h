// Archive expansion (ZIP, 7z, tar and compressed files): unpack an archive work item into a fresh
// container directory and list its supported entries as child work items.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "pipeline/worker_message.h"

namespace corvel {

// Bytes expanded so far for each top-level input, shared by every archive
// nested in it: one small file must not unpack to the limit once per level.
class ExpansionBudget {
public:
    std::uint64_t used(const std::string& root_id) {
        std::lock_guard lock(mutex_);
        auto it = used_.find(root_id);
        return it == used_.end() ? 0 : it->second;
    }
    void charge(const std::string& root_id, std::uint64_t bytes) {
        std::lock_guard lock(mutex_);
        std::uint64_t& total = used_[root_id];
        total = UINT64_MAX - total < bytes ? UINT64_MAX : total + bytes;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::uint64_t> used_;
};

struct ArchiveSettings {
    std::vector<std::string> include_patterns;
    std::vector<std::string> exclude_patterns;
    std::uint64_t max_expanded_bytes = 20000000000ULL;
    std::uint64_t max_entries = 100000;
    // The parse timeout, which bounds unpacking as it bounds parsing; 0 is
    // none.
    std::uint64_t timeout_ms = 0;
    // --max-text-bytes: how much of a text-like file its reader reads, and
    // so how much of one inside a compressed single file is unpacked.
    std::uint64_t max_text_bytes = 100000000;
    std::shared_ptr<ExpansionBudget> budget = std::make_shared<ExpansionBudget>();
};

// "1023 B", "1.50 KiB", ... "2.00 TiB".
std::string readable_size(std::uint64_t bytes);

// Unpacks any archive format of the format table (see archive_format_name);
// error texts start with the format name ("zip open error: ...",
// "7z expanded bytes ... exceeded max ...").
// Entries that cannot be extracted but do not fail the archive (an entry
// without a name) are described in `notes`, when given. Every entry counts
// against `max_entries`, empty or not; `expanded`, when given, receives
// the bytes written. Past `timeout_ms` (0: no limit) it stops with "parse
// timeout after <n>ms". A compressed single file (.gz, .bz2, .xz) whose
// one file is read only up to a size (text, HTML, XML, RTF) is unpacked
// only up to `single_file_prefix_bytes`, with a note.
// Damaged headers the reader can skip (a tar's bad checksum) are skipped
// with a note, as are warnings on entries that are still read.
Status extract_archive(const std::filesystem::path& archive,
                       const std::filesystem::path& destination, std::uint64_t limit,
                       std::vector<Note>* notes = nullptr, std::uint64_t max_entries = UINT64_MAX,
                       std::uint64_t* expanded = nullptr, std::uint64_t timeout_ms = 0,
                       std::uint64_t single_file_prefix_bytes = UINT64_MAX);

// Worker side: ArchiveExpandedMessage (its notes as extract_archive wrote
// them, without the archive's path) or FailedMessage.
WorkerMessage expand_archive(const WorkItem& archive, const ArchiveSettings& settings);

}  // namespace corvel
