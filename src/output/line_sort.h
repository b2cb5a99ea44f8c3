// Puts the lines of a JSONL output in a fixed order once a run is over.
// Workers finish files in whatever order the machine allows, so the lines
// of a run with several workers arrive in a different order each time;
// sorting them by what each line says (its source path, its ids) gives the
// same bytes from every run of the same tree. Large files are sorted in
// runs of bounded size spilled to scratch files and merged, so memory stays
// bounded whatever the size of the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvel {

// The sort key of one line (without its newline). Keys compare as bytes;
// lines with equal keys keep the order they had.
using LineKey = std::function<std::string(std::string_view line)>;

// Appends `field` to `key` so that keys built of several fields compare
// field by field: a field that is a prefix of another sorts first, and a
// NUL inside a field cannot be mistaken for the end of it.
void append_key_field(std::string& key, std::string_view field);

struct LineSortOptions {
    // Bytes of lines held in memory at once; a larger file is sorted in
    // runs of about this size.
    std::size_t memory_budget = 64u << 20;
    // Where runs are spilled; must exist.
    std::filesystem::path scratch_dir;
};

// Writes the whole lines in the first `ordered_bytes` of `source` to
// `target` in key order, followed unchanged by whatever comes after them.
// Returns false, writing nothing, when those lines are in order already.
// `target` is created or truncated; `source` is not touched.
Result<bool> sort_lines(const std::filesystem::path& source, std::uint64_t ordered_bytes,
                        const std::filesystem::path& target, const LineKey& key,
                        const LineSortOptions& options);

}  // namespace corvel
