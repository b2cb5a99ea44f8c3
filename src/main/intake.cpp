#include "main/intake.h"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "base/paths.h"
#include "main/run_journal.h"
#include "main/shard.h"
#include "pipeline/work_item.h"

namespace corvel {

namespace fs = std::filesystem;

void Intake::discover() {
    discover_shard_files(
        config_, outputs_.root(),
        [this](FoundFile&& found, std::uint64_t size) { take(std::move(found), size); },
        [this](const FoundFile& found, std::uint64_t size) { reserve(found, size); },
        [this](const FoundFile& found, NotTaken why) { not_taken(found, why); },
        [this](const fs::path& dir, const std::error_code& error) { unreadable(dir, error); });
}

void Intake::take(FoundFile&& found, std::uint64_t size) {
    WorkItem item =
        make_top_level_item(found.path, found.rel_text, outputs_.root(), found.extension);
    item.part = found.part;
    claims_.claim(item);
    ++own_share_.files;
    own_share_.bytes += size;
    other_shards_.bytes += found.bytes_elsewhere;
    // A shared mailbox's part is journalled, resumed and blamed for a crash
    // as a file of its own.
    const std::string key = progress_key(item);
    if (item.part) outputs_.set_progress_key(item.id, key);
    if (resume_.finished_roots.count(key) != 0 || resume_.crashed_ids.count(key) != 0) {
        ++finished_earlier_;
        return;
    }
    // As found before it is read: a file that changes while it is read is
    // read again by the next update.
    outputs_.set_stamp(item.id,
                       file_stamp(item.path, item.output_dir.lexically_relative(outputs_.root())));
    queued_bytes_ += size;
    roots_.add_root(item.id, size);
    native_libraries_ |= corvel::native_libraries(item.extension);
    feeder_.add(std::move(item));
}

void Intake::reserve(const FoundFile& found, std::uint64_t size) {
    ++other_shards_.files;
    other_shards_.bytes += size;
    // Folder names are decided over the whole tree, in the order of the
    // walk, as one run decides them: a file keeps the name a run over the
    // whole tree gives it, whatever share takes the file it would clash
    // with.
    WorkItem item =
        make_top_level_item(found.path, found.rel_text, outputs_.root(), found.extension);
    claims_.claim(item);
}

void Intake::not_taken(const FoundFile& found, NotTaken why) {
    if (why == NotTaken::own_output) return;
    // Every file of the tree is accounted for: those the run does not read
    // are listed as skipped, with the reason.
    const WorkItem item =
        make_top_level_item(found.path, found.rel_text, outputs_.root(), found.extension);
    if (config_.shard && !in_shard(item.id, *config_.shard)) return;
    if (why == NotTaken::by_pattern) {
        ++left_out_by_patterns_;
        writer_.skipped(item, pattern_reason(config_, found));
        return;
    }
    ++unsupported_;
    writer_.skipped(item,
                    found.extension.empty()
                        ? "unsupported: no reader for files without an extension"
                        : fmt::format("unsupported: no reader for .{} files", found.extension));
}

void Intake::unreadable(const fs::path& dir, const std::error_code& error) {
    const fs::path rel = dir.lexically_relative(config_.input_dir);
    const WorkItem item = make_top_level_item(
        dir, rel.empty() || rel == "." ? std::string() : path_text(rel), outputs_.root(), "");
    if (config_.shard && !in_shard(item.id, *config_.shard)) return;
    writer_.unreadable_directory(item, error);
}

}  // namespace corvel
