// Container fan-out: which attachments of an item and which entries of an
// expanded archive become child work items. Attachments are saved into a
// fresh container directory here; the driver registers that directory and
// sends the children. Nothing here starts threads or writes output files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/item_record.h"
#include "base/tempdir.h"
#include "pipeline/work_item.h"

namespace corvel {

struct FanOutLimits {
    std::uint64_t max_attachment_bytes = 0;
    std::uint64_t max_recursion_depth = 0;
    // --include / --exclude: an attachment is known by its name and by its
    // path through the message ("mail.pst/report.docx").
    std::vector<std::string> include_patterns;
    std::vector<std::string> exclude_patterns;
};

// The traversal counters the summary prints.
struct FanOutCounters {
    std::uint64_t skipped_depth = 0;
    std::uint64_t skipped_attachment_size = 0;
    std::uint64_t deduped = 0;
};

// Content already queued in this run, as "<container id>:<sha1 of bytes>":
// the same bytes twice under one container are read once.
using SeenContent = std::unordered_set<std::string>;

// A child left out by a limit: the work item it would have been, and the
// limit, in the words the exceptions report gives.
struct SkippedChild {
    WorkItem item;
    std::string reason;
};

struct FanOut {
    std::optional<TempDir> dir;       // holds the children's files
    std::vector<WorkItem> children;   // in attachment (or entry) order
    std::vector<std::string> errors;  // lines for standard error
    bool no_space = false;            // one of them: the disk is full
    std::vector<SkippedChild> skipped;
};

// Saves every attachment that passes the size limit, has a supported inner
// extension and was not seen under this item, into one new container
// directory, and makes it a child work item one level deeper; children past
// the depth limit are counted and dropped.
// `item_dir` is the item's output folder; its children go below it.
FanOut fan_out_attachments(const WorkItem& work, const std::string& item_id,
                           const std::vector<std::string>& lineage,
                           const std::filesystem::path& item_dir,
                           const std::vector<RawAttachment>& attachments,
                           const FanOutLimits& limits, SeenContent& seen, FanOutCounters& counters);
// The same for an item folder item_<ordinal> directly in work.output_dir.
FanOut fan_out_attachments(const WorkItem& work, const std::string& item_id,
                           const std::vector<std::string>& lineage, std::uint64_t ordinal,
                           const std::vector<RawAttachment>& attachments,
                           const FanOutLimits& limits, SeenContent& seen, FanOutCounters& counters);

// Keeps the archive entries within the depth limit whose content was not seen
// under the same container; `dir` is handed through untouched.
FanOut select_archive_children(std::vector<WorkItem> entries, TempDir dir,
                               const FanOutLimits& limits, SeenContent& seen,
                               FanOutCounters& counters);

}  // namespace corvel
