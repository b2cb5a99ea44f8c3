/*
 * Decides which files under the input tree a run reads, and which of them this shard reads.
 * discover_files walks the tree and sends each regular file to taken or not_taken, testing in turn
 * the run's own output directory, the include and exclude patterns and the extension.
 * discover_shard_files either passes those finds straight on with their sizes or, with a shard
 * set, first collects every taken file as weighed candidates (a mailbox whose format row sets
 * libpff possibly as several parts), has plan_shards place them, then replays the files in walk
 * order. output_place and pattern_reason answer the same questions for reports.
 */
#include "main/discovery.h"

#include <fmt/format.h>

#include "base/path_patterns.h"
#include "base/paths.h"
#include "base/walk.h"
#include "pipeline/formats.h"
#include "pipeline/work_item.h"

namespace corvel {

namespace fs = std::filesystem;

namespace {

// A file whose size cannot be read weighs 0 instead of stopping the walk.
std::uint64_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

// The bytes part `part` of a file of `size` bytes stands for.
std::uint64_t part_bytes(std::uint64_t size, MailboxPart part) {
    // at(j) is where part j ends: size*j/count, multiplied in 128 bits so a size near 2^64 cannot
    // overflow. Parts are numbered from 1, so at(0) is 0; for size 10 in 3 parts the ends are 3, 6
    // and 10, the parts 3, 3 and 4 bytes, and the parts sum to size.
    auto at = [&](std::uint64_t j) {
        return static_cast<std::uint64_t>(static_cast<unsigned __int128>(size) * j / part.count);
    };
    return at(part.index) - at(part.index - 1);
}

// Compares whole components, so /a/bc is not inside /a/b; a file equal to dir counts as inside.
bool is_inside(const fs::path& file, const fs::path& dir) {
    auto f = file.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++f) {
        if (d->empty()) continue;  // a trailing separator
        if (f == file.end() || *f != *d) return false;
    }
    return true;
}

}  // namespace

// Both paths are resolved through existing symlinks first, so a link to the input is seen as the
// input itself.
OutputPlace output_place(const fs::path& input, const fs::path& output) {
    std::error_code ec1, ec2;
    const fs::path in_real = fs::weakly_canonical(input, ec1);
    const fs::path out_real = fs::weakly_canonical(output, ec2);
    // When either path cannot be resolved, the output is taken as apart.
    if (ec1 || ec2) return OutputPlace::apart;
    const fs::path rel = out_real.lexically_relative(in_real);
    if (rel == ".") return OutputPlace::same;
    // A relative path not starting with ".." lies below: input /data and output /data/out give
    // "out"; output /tmp/out gives "../tmp/out", apart.
    if (!rel.empty() && *rel.begin() != "..") return OutputPlace::inside_input;
    return OutputPlace::apart;
}

// Tests the include patterns alone, with no excludes: if the file passes them, only --exclude can
// have left it out.
std::string pattern_reason(const RunConfig& config, const FoundFile& found) {
    const bool included = passes_patterns({found.pattern_path}, config.include_patterns, {},
                                          files_held(found.extension));
    return included ? "pattern: left out by --exclude" : "pattern: not matched by --include";
}

void discover_files(const RunConfig& config, const fs::path& output_root,
                    const std::function<void(FoundFile&&)>& taken,
                    const std::function<void(const FoundFile&, NotTaken)>& not_taken,
                    const UnreadableDir& unreadable, bool report) {
    const fs::path input = config.input_dir;
    // An output directory inside the input is this program's own writing:
    // reading it back would grow every run by the last one's results.
    std::optional<fs::path> own_output;
    {
        // Same resolution as output_place; the same directory (rel ".") is not treated as own
        // output here.
        std::error_code ec1, ec2;
        const fs::path in_real = fs::weakly_canonical(input, ec1);
        const fs::path out_real = fs::weakly_canonical(output_root, ec2);
        if (!ec1 && !ec2) {
            const fs::path rel = out_real.lexically_relative(in_real);
            // Rebuilt on the unresolved input so it carries the prefix the walk's paths carry,
            // which is what is_inside compares against.
            if (!rel.empty() && *rel.begin() != ".." && rel != ".") own_output = input / rel;
        }
    }
    // Each unreadable directory goes to standard error when report is set and to the caller's
    // callback when one is given.
    auto on_unreadable = [&unreadable, report](const fs::path& dir, const std::error_code& error) {
        if (report) report_unreadable_directory(dir, error);
        if (unreadable) unreadable(dir, error);
    };
    walk_files(
        input,
        [&](const fs::path& file) {
            FoundFile found;
            found.path = file;
            const fs::path rel = file.lexically_relative(input);
            // A lone file as input: its relative path is ".", so the patterns see its file name
            // and rel_text stays empty.
            if (file == input) {
                found.pattern_path = path_text(file.filename());
            } else if (rel.empty() || *rel.begin() == "..") {
                found.rel_text = path_text(file);
                found.pattern_path = found.rel_text;
            } else {
                found.rel_text = path_text(rel);
                found.pattern_path = found.rel_text;
            }
            found.extension = lower_extension(file);
            // The order sets the reason: a file in the own output is never tested against
            // patterns, and the extension is judged only for files the patterns let through.
            if (own_output && is_inside(file, *own_output)) {
                not_taken(found, NotTaken::own_output);
            } else if (!passes_patterns({found.pattern_path}, config.include_patterns,
                                        config.exclude_patterns, files_held(found.extension))) {
                not_taken(found, NotTaken::by_pattern);
            } else if (!is_supported_extension(found.extension)) {
                not_taken(found, NotTaken::unsupported);
            } else {
                taken(std::move(found));
            }
        },
        on_unreadable);
}

void discover_shard_files(const RunConfig& config, const fs::path& output_root,
                          const std::function<void(FoundFile&&, std::uint64_t)>& taken,
                          const std::function<void(const FoundFile&, std::uint64_t)>& elsewhere,
                          const std::function<void(const FoundFile&, NotTaken)>& not_taken,
                          const UnreadableDir& unreadable) {
    // Without a shard nothing needs weighing, so files go out as the walk finds them and no list
    // is kept.
    if (!config.shard) {
        discover_files(
            config, output_root,
            [&](FoundFile&& found) {
                const std::uint64_t size = size_or_zero(found.path);
                taken(std::move(found), size);
            },
            not_taken, unreadable);
        return;
    }
    std::vector<FoundFile> files;
    std::vector<std::uint64_t> sizes;
    std::vector<ShardCandidate> candidates;
    // Per file: its first candidate and how many parts it is cut into.
    std::vector<std::pair<std::size_t, std::uint64_t>> parts_of;
    const std::uint64_t count = config.shard->count;
    discover_files(
        config, output_root,
        [&](FoundFile&& found) {
            // The item is built only for its id, which names the candidate and, for a cut mailbox,
            // each part and the group the parts share.
            const WorkItem item =
                make_top_level_item(found.path, found.rel_text, {}, found.extension);
            const std::uint64_t size = size_or_zero(found.path);
            const FormatRow* row = find_format(found.extension);
            // Only formats whose row sets libpff may be cut; mailbox_parts picks the count from
            // the size, the split threshold and the shard count.
            const std::uint64_t parts = row != nullptr && row->libpff
                                            ? mailbox_parts(size, config.split_mailbox_bytes, count)
                                            : 1;
            // Records where this file's candidates start in the flat candidates list, so the plan
            // can be read back per file.
            parts_of.emplace_back(candidates.size(), parts);
            if (parts == 1) {
                candidates.push_back({item.id, size});
            } else {
                for (std::uint64_t j = 1; j <= parts; ++j) {
                    candidates.push_back(
                        {fmt::format("{}:{}", item.id, j), part_bytes(size, {j, parts}), item.id});
                }
            }
            sizes.push_back(size);
            files.push_back(std::move(found));
        },
        not_taken, unreadable);
    // plan holds one shard index per candidate, in candidates order.
    const std::vector<std::uint64_t> plan = plan_shards(candidates, count);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto [at, parts] = parts_of[i];
        std::optional<MailboxPart> mine;
        // When several parts of one mailbox fall to this shard, mine ends as the highest-numbered
        // of them.
        for (std::uint64_t j = 1; j <= parts; ++j) {
            if (plan[at + j - 1] == config.shard->index) mine = MailboxPart{j, parts};
        }
        if (parts == 1) {
            if (mine) {
                taken(std::move(files[i]), sizes[i]);
            } else if (elsewhere) {
                elsewhere(files[i], sizes[i]);
            }
        } else if (mine) {
            // The mailbox is passed on with only its part's bytes; bytes_elsewhere holds the rest,
            // so the two add up to the file's size.
            const std::uint64_t own = part_bytes(sizes[i], *mine);
            files[i].part = mine;
            files[i].bytes_elsewhere = sizes[i] - own;
            taken(std::move(files[i]), own);
        } else if (elsewhere) {
            elsewhere(files[i], sizes[i]);
        }
    }
}

}  // namespace corvel
