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
// limit, in the words the exceptions report gives ("limit: ..." naming the
// option).
struct SkippedChild {
    WorkItem item;
    std::string reason;
};

// The reason a child past the depth limit carries.
std::string depth_limit_reason(std::uint64_t max_recursion_depth);

struct FanOut {
    std::optional<TempDir> dir;         // holds the children's files
    std::vector<WorkItem> children;     // in attachment (or entry) order
    std::vector<std::string> errors;    // lines for standard error
    bool no_space = false;              // one of them: the disk is full
    std::vector<SkippedChild> skipped;  // past the depth limit
};

// Makes every attachment that passes the size limit, has a supported inner
// extension and was not seen under this item a child work item one
// container deeper; children past the depth limit (in containers, see
// WorkItem::container_depth) are counted and listed in `skipped`.
// `item_dir` is the item's output folder; its children go below it.
// `saved` names, in attachment order, the files the item's folder already
// holds them in (empty without local output): a child reads its file there.
// The others are saved into one new container directory, `dir`.
FanOut fan_out_attachments(const WorkItem& work, const std::string& item_id,
                           const std::vector<std::string>& lineage,
                           const std::filesystem::path& item_dir,
                           const std::vector<RawAttachment>& attachments,
                           const FanOutLimits& limits, SeenContent& seen, FanOutCounters& counters,
                           const std::vector<std::filesystem::path>& saved = {});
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
