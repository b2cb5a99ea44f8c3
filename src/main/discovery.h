// The walk of the input tree that decides which top-level files a run reads:
// shared by the run itself and by --dry-run, so the two never disagree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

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

}  // namespace corvel
