/*
 * Decides which attachments of an item and which expanded archive entries become child work items.
 * Each candidate passes, in order, the size limit, the supported-extension check, the
 * include/exclude patterns, content deduplication in the caller's SeenContent set and the depth
 * limit. Attachments not already in the item's folder are written into one temp directory, created
 * on first need and returned in FanOut.dir so it lives as long as the children's files. Failures
 * become lines in FanOut.errors rather than ending the call, and every skip or dedup is counted in
 * the caller's FanOutCounters.
 */
#include "pipeline/fan_out.h"

#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <span>

#include "base/digest.h"
#include "base/path_patterns.h"
#include "base/paths.h"
#include "base/posix_file.h"
#include "pipeline/formats.h"

namespace corvel {

namespace fs = std::filesystem;

namespace {

// Two attachments whose names sanitise alike would overwrite each other's
// file before either is parsed; later ones get a number.
std::string unused_name(const std::string& file_name, const std::set<std::string>& used) {
    // Tries file_name, then numbered_name(file_name, 1), 2, and so on until a name is not in
    // `used`; the caller must insert the result into `used` itself.
    std::string disk_name = file_name;
    for (std::uint64_t k = 1; used.count(disk_name); ++k) disk_name = numbered_name(file_name, k);
    return disk_name;
}

// A child one container too deep is listed as left out, not read.
void add_child(FanOut& out, WorkItem child, const FanOutLimits& limits, FanOutCounters& counters) {
    // The test is strictly greater, so a child at exactly max_recursion_depth is still queued;
    // with a limit of 0, the depth-1 child of a top-level item is skipped.
    if (child.container_depth > limits.max_recursion_depth) {
        ++counters.skipped_depth;
        // The skipped entry keeps the whole work item so the report can name what was left out.
        out.skipped.push_back({std::move(child), depth_limit_reason(limits.max_recursion_depth)});
        return;
    }
    out.children.push_back(std::move(child));
}

}  // namespace

std::string depth_limit_reason(std::uint64_t max_recursion_depth) {
    return fmt::format("limit: nested deeper than {} containers (--max-recursion-depth)",
                       max_recursion_depth);
}

FanOut fan_out_attachments(const WorkItem& work, const std::string& item_id,
                           const std::vector<std::string>& lineage, std::uint64_t ordinal,
                           const std::vector<RawAttachment>& attachments,
                           const FanOutLimits& limits, SeenContent& seen,
                           FanOutCounters& counters) {
    // The ordinal is zero-padded to four digits (7 gives item_0007), and `saved` is left empty, so
    // every attachment that gets through is written to the temp directory.
    return fan_out_attachments(work, item_id, lineage,
                               work.output_dir / fmt::format("item_{:04}", ordinal), attachments,
                               limits, seen, counters);
}

FanOut fan_out_attachments(const WorkItem& work, const std::string& item_id,
                           const std::vector<std::string>& lineage, const fs::path& item_dir,
                           const std::vector<RawAttachment>& attachments,
                           const FanOutLimits& limits, SeenContent& seen, FanOutCounters& counters,
                           const std::vector<fs::path>& saved) {
    FanOut out;
    std::set<std::string> used_names;
    // Counts every attachment from 1, skipped ones included, so an attachment's number in ids and
    // folder names is its position in the list and lines up with saved[number - 1].
    std::uint64_t number = 0;
    for (const RawAttachment& attachment : attachments) {
        ++number;
        std::string ext = lower_extension(fs::path(attachment.name));
        // The size test comes before the extension test, so oversized attachments are counted even
        // when their format is never read; the skipped item has an empty path because nothing was
        // written.
        if (attachment.data.size() > limits.max_attachment_bytes) {
            ++counters.skipped_attachment_size;
            // Named, so the report says which attachment was not read; one
            // that would not be read anyway is not worth a line.
            if (is_supported_inner_extension(ext)) {
                out.skipped.push_back(SkippedChild{
                    make_attachment_item(work, item_id, lineage, item_dir, number,
                                         sanitize_file_name(attachment.name), fs::path(),
                                         attachment.name, ext),
                    fmt::format("limit: attachment of {} bytes is over --max-attachment-bytes ({})",
                                attachment.data.size(), limits.max_attachment_bytes)});
            }
            continue;
        }
        if (!is_supported_inner_extension(ext)) continue;
        // Patterns are tried only when some are given, against both the path through the container
        // and the bare attachment name.
        if (!limits.include_patterns.empty() || !limits.exclude_patterns.empty()) {
            const std::string through =
                fmt::format("{}/{}", work.relative_origin(), attachment.name);
            if (!passes_patterns({through, attachment.name}, limits.include_patterns,
                                 limits.exclude_patterns, files_held(ext))) {
                continue;
            }
        }
        // A digest the attachment already carries is reused instead of hashing the bytes again.
        std::string digest =
            attachment.sha256.empty() ? sha256_hex(std::span(attachment.data)) : attachment.sha256;
        // Keyed by item id, so the same bytes attached twice to one item are read once, but the
        // same bytes under two different items are both queued; a duplicate is dropped before
        // anything is written.
        std::string key = item_id + ":" + digest;
        if (!seen.insert(key).second) {
            ++counters.deduped;
            continue;
        }
        const std::string file_name = sanitize_file_name(attachment.name);
        // Already in the item's folder: read there, not copied again.
        fs::path file;
        // A saved file is used only when its index is in range and its path is non-empty;
        // otherwise the bytes are written out here.
        if (number <= saved.size() && !saved[number - 1].empty()) {
            file = saved[number - 1];
        } else {
            // Created on the first attachment that needs writing, so an item whose attachments are
            // all skipped, duplicated or already saved gets no directory.
            if (!out.dir) {
                auto created = create_container_temp_dir();
                if (!created) {
                    out.errors.push_back(
                        fmt::format("attachment tempdir error: {}", created.error()));
                    // Without a directory no later attachment can be written either, so the loop
                    // stops; children gathered so far are still returned.
                    break;
                }
                out.dir.emplace(std::move(created).value());
            }
            const std::string disk_name = unused_name(file_name, used_names);
            used_names.insert(disk_name);
            // A name past the file system's limit would fail to save and the
            // attachment would never be read.
            file = out.dir->path() / fit_file_name(disk_name);
            if (auto written =
                    write_whole_file(file, attachment.data, /*no_follow=*/false, kPrivateFileMode);
                !written) {
                out.errors.push_back(fmt::format("attachment write error {}: {}",
                                                 display_path(file), written.error()));
                // Lets the caller tell a full disk from other write errors; the loop still moves
                // on to the next attachment.
                if (written.error_kind() == ErrorKind::no_space) out.no_space = true;
                continue;
            }
        }
        // The child gets file_name, not the numbered disk_name, so the number added to avoid a
        // clash on disk does not change the child's lineage id.
        WorkItem child = make_attachment_item(work, item_id, lineage, item_dir, number, file_name,
                                              file, attachment.name, std::move(ext));
        child.content_sha256 = std::move(digest);
        add_child(out, std::move(child), limits, counters);
    }
    return out;
}

// The directory is moved into the result before filtering, so it is kept even when every entry is
// dropped.
FanOut select_archive_children(std::vector<WorkItem> entries, TempDir dir,
                               const FanOutLimits& limits, SeenContent& seen,
                               FanOutCounters& counters) {
    FanOut out;
    out.dir.emplace(std::move(dir));
    for (WorkItem& child : entries) {
        if (child.container_depth > limits.max_recursion_depth) {
            ++counters.skipped_depth;
            out.skipped.push_back(
                {std::move(child), depth_limit_reason(limits.max_recursion_depth)});
            continue;
        }
        // Entries are deduplicated by a hash of the file already on disk; an entry whose file
        // cannot be hashed is dropped with an error line.
        auto digest = file_sha1(child.path);
        if (!digest) {
            out.errors.push_back(fmt::format("file hash read error {}: {}",
                                             display_path(child.path), digest.error()));
            continue;
        }
        // Entries without a container parent id all share the empty prefix, so their content is
        // deduplicated across one another.
        std::string key = child.container_parent_id.value_or("") + ":" + *digest;
        if (!seen.insert(key).second) {
            ++counters.deduped;
            continue;
        }
        out.children.push_back(std::move(child));
    }
    return out;
}

}  // namespace corvel
