// The walk of the input tree that decides which top-level files a run reads:
// shared by the run itself and by --dry-run, so the two never disagree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "base/mailbox_part.h"
#include "main/config.h"

namespace corvel {

struct FoundFile {
    std::filesystem::path path;
    // Relative to the input root; empty when the input is this file.
    std::string rel_text;
    // What the patterns see: rel_text, or the file name for a lone input.
    std::string pattern_path;
    // Lower-cased, without the dot.
    std::string extension;
    // A mailbox shared between shards: the part this shard reads, and the
    // bytes of the parts the other shards read.
    std::optional<MailboxPart> part = {};
    std::uint64_t bytes_elsewhere = 0;
};

enum class NotTaken {
    own_output,   // inside the run's output directory
    by_pattern,   // --include / --exclude
    unsupported,  // no reader for its extension
};

// Where the output directory lies against the input.
enum class OutputPlace {
    apart,         // neither holds the other
    same,          // one directory: a run would read its own output
    inside_input,  // below the input: left out of the walk
};
OutputPlace output_place(const std::filesystem::path& input, const std::filesystem::path& output);

// Why a file the patterns leave out is left out, in the words of the
// exceptions report ("pattern: ...", naming the option).
std::string pattern_reason(const RunConfig& config, const FoundFile& found);

// A directory of the tree that could not be listed (wholly or to its end).
using UnreadableDir = std::function<void(const std::filesystem::path&, const std::error_code&)>;

// Walks `config.input_dir` in file-system order. Every regular file goes to
// exactly one of the two callbacks; directories that cannot be read go to
// `unreadable` and, with `report`, to a line on standard error.
void discover_files(const RunConfig& config, const std::filesystem::path& output_root,
                    const std::function<void(FoundFile&&)>& taken,
                    const std::function<void(const FoundFile&, NotTaken)>& not_taken,
                    const UnreadableDir& unreadable = {}, bool report = true);

// discover_files with the run's shard applied to the files it takes, each
// given with its size (0 when it cannot be read). Without a shard every
// taken file goes to `taken` as the walk finds it. With one, the whole tree
// is walked first and weighed (see shard.h); then `taken` gets this
// shard's files and `elsewhere` (when set) the others, both in walk order.
// A PST or OST mailbox above --split-mailbox-bytes is cut into parts that
// are weighed like files: a shard that reads one gets the mailbox in
// `taken` with that part (and the part's bytes), else in `elsewhere`; each
// file comes once, whatever it is cut into.
// Files not taken go to `not_taken` during the walk, whatever the shard.
void discover_shard_files(const RunConfig& config, const std::filesystem::path& output_root,
                          const std::function<void(FoundFile&&, std::uint64_t)>& taken,
                          const std::function<void(const FoundFile&, std::uint64_t)>& elsewhere,
                          const std::function<void(const FoundFile&, NotTaken)>& not_taken,
                          const UnreadableDir& unreadable = {});

}  // namespace corvel
