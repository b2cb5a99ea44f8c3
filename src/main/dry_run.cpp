/*
 * Reports what a run would read and leave out without reading or writing anything, and returns 3
 * when the input path cannot be found, otherwise 0. Discovery drives three callbacks: one for
 * files this shard takes, one for files that belong to other shards, and one for files not taken,
 * with the reason. Each callback adds counts and bytes to a Tally. The tallies are then printed as
 * sections, and a section is printed only when its tally is non-zero.
 */
#include "main/dry_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/paths.h"
#include "main/discovery.h"
#include "pipeline/archive.h"
#include "pipeline/formats.h"

namespace corvel {

namespace fs = std::filesystem;

namespace {

// Counts files and bytes for one category, and keeps the shown path of the first file added as its
// example.
struct Tally {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::string example;

    void add(const FoundFile& f, std::uint64_t size) {
        ++files;
        bytes += size;
        if (example.empty()) example = display_path(f.path);
    }
};

// A size that cannot be read counts as 0 instead of stopping the report.
std::uint64_t size_of(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Only exactly one gives the singular, so 0 prints as "0 files".
std::string files_text(std::uint64_t n) { return grouped(n) + (n == 1 ? " file" : " files"); }

constexpr std::size_t kLargestShown = 10;

}  // namespace

int dry_run(const RunConfig& config) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink still counts as present; both a
    // failed lookup and a missing path give status 3.
    const fs::file_status input_status = fs::symlink_status(config.input_dir, ec);
    if (ec || input_status.type() == fs::file_type::not_found) {
        print_err(fmt::format("Source directory does not exist: {}", config.input_dir));
        return 3;
    }
    std::map<std::string, Tally> by_format;
    Tally total, by_pattern, unsupported, own_output, other_shards, text_cut, archive_over;
    std::map<std::string, std::uint64_t> unsupported_exts;
    std::vector<std::pair<std::uint64_t, std::string>> largest;

    discover_shard_files(
        config, config.output_dir,
        [&](FoundFile&& f, std::uint64_t size) {
            // Every taken file counts in total and under its extension, stored without the dot,
            // which is added when printing.
            total.add(f, size);
            by_format[f.extension].add(f, size);
            const FormatRow* row = find_format(f.extension);
            // Only archive-route formats are checked, using the file's own size against the
            // expanded-size limit.
            if (row && row->route == FormatRoute::Archive && size > config.max_expanded_bytes) {
                archive_over.add(f, size);
            }
            if (size > config.max_text_bytes && reads_prefix_only(f.extension)) {
                text_cut.add(f, size);
            }
            // A mailbox shared between shards: this shard reads one part.
            largest.emplace_back(size, f.part
                                           ? fmt::format("{} (part {} of {})", display_path(f.path),
                                                         f.part->index, f.part->count)
                                           : display_path(f.path));
            // Bytes of a shared mailbox held by other shards are added here without a file count,
            // so they appear only when the other-shards callback has counted at least one file.
            other_shards.bytes += f.bytes_elsewhere;
            // Sorting after each push keeps the list in descending size order. When an 11th entry
            // arrives, the smallest of the 11 is dropped, so the list never holds more than
            // kLargestShown. Ties may come out in any order.
            std::sort(largest.begin(), largest.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
            if (largest.size() > kLargestShown) largest.pop_back();
        },
        [&](const FoundFile& f, std::uint64_t size) { other_shards.add(f, size); },
        [&](const FoundFile& f, NotTaken why) {
            // The not-taken callback supplies no size, so the file is stat'ed here.
            const std::uint64_t size = size_of(f.path);
            switch (why) {
                case NotTaken::own_output:
                    own_output.add(f, size);
                    break;
                case NotTaken::by_pattern:
                    by_pattern.add(f, size);
                    break;
                case NotTaken::unsupported:
                    unsupported.add(f, size);
                    // A file with no extension is listed as "(none)"; others get their leading dot
                    // back.
                    ++unsupported_exts[f.extension.empty() ? "(none)" : "." + f.extension];
                    break;
            }
        });

    print_out(fmt::format("Dry run of {}: nothing is read or written.", config.input_dir));
    print_out(
        fmt::format("Would read {} ({}):", files_text(total.files), readable_size(total.bytes)));
    // The map yields extensions in alphabetical order, and stable_sort keeps that order among
    // extensions of equal total bytes.
    std::vector<std::pair<std::string, Tally>> formats(by_format.begin(), by_format.end());
    std::stable_sort(formats.begin(), formats.end(),
                     [](const auto& a, const auto& b) { return a.second.bytes > b.second.bytes; });
    for (const auto& [ext, tally] : formats) {
        print_out(fmt::format("  {:<8} {:>10}  {:>12}", "." + ext, files_text(tally.files),
                              readable_size(tally.bytes)));
    }
    if (!largest.empty()) {
        print_out("Largest files:");
        for (const auto& [size, path] : largest) {
            print_out(fmt::format("  {:>12}  {}", readable_size(size), path));
        }
    }
    std::vector<std::string> left_out;
    if (by_pattern.files > 0) {
        left_out.push_back(fmt::format("{} ({}) by --include/--exclude, e.g. {}",
                                       files_text(by_pattern.files),
                                       readable_size(by_pattern.bytes), by_pattern.example));
    }
    if (unsupported.files > 0) {
        std::vector<std::pair<std::string, std::uint64_t>> exts(unsupported_exts.begin(),
                                                                unsupported_exts.end());
        // Extensions are ranked by file count, and at most five are named. With seven extensions,
        // the list shows the top five followed by ", ...".
        std::stable_sort(exts.begin(), exts.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        std::string list;
        for (std::size_t i = 0; i < exts.size() && i < 5; ++i) {
            list += fmt::format("{}{} {}", i ? ", " : "", exts[i].first, grouped(exts[i].second));
        }
        if (exts.size() > 5) list += ", ...";
        left_out.push_back(fmt::format("{} ({}) of types no reader handles: {}",
                                       files_text(unsupported.files),
                                       readable_size(unsupported.bytes), list));
    }
    if (other_shards.files > 0) {
        left_out.push_back(fmt::format(
            "{} ({}) in other shards than {}/{}", files_text(other_shards.files),
            readable_size(other_shards.bytes), config.shard->index, config.shard->count));
    }
    if (own_output.files > 0) {
        left_out.push_back(fmt::format("{} inside the output directory {}",
                                       files_text(own_output.files), config.output_dir));
    }
    if (!left_out.empty()) {
        print_out("Left out:");
        for (const std::string& line : left_out) print_out("  " + line);
    }
    std::vector<std::string> limited;
    if (text_cut.files > 0) {
        limited.push_back(fmt::format("{} larger than --max-text-bytes {}, read in part, e.g. {}",
                                      files_text(text_cut.files), grouped(config.max_text_bytes),
                                      text_cut.example));
    }
    // The archive count is printed as a plain grouped number, without "file" or "files".
    if (archive_over.files > 0) {
        limited.push_back(fmt::format(
            "{} archives larger than --max-expanded-bytes {}, not unpacked, e.g. {}",
            grouped(archive_over.files), grouped(config.max_expanded_bytes), archive_over.example));
    }
    if (!limited.empty()) {
        print_out("Limits:");
        for (const std::string& line : limited) print_out("  " + line);
    }
    // These recursion and attachment limits are printed on every dry run, whatever was found.
    print_out("Entries of archives and attachments of messages are read as well:");
    print_out(fmt::format("  nested up to {} deep, attachments up to {} each.",
                          config.max_recursion_depth, readable_size(config.max_attachment_bytes)));
    return 0;
}

}  // namespace corvel
