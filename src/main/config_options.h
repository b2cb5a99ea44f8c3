// The option table of the command-line scanner and what each value does to
// the configuration being built; the scan itself, its order of errors and
// the checks once every argument is read live in config.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "main/config.h"

namespace corvel::cli {

enum class Opt {
    log_level,
    include,
    exclude,
    parse_timeout,
    parallel,
    stats_every,
    elastic_url,
    elastic_index,
    elastic_bulk,
    elastic_flush,
    elastic_connect,
    elastic_timeout,
    elastic_stall,
    max_depth,
    max_attachment,
    max_expanded,
    max_entries,
    max_text,
    max_item_text,
    ocr,
    ocr_lang,
    ocr_max_pages,
    shard,
    shard_count,
    split_mailbox,
    progress,
    progress_every,
    summary_json,
};

struct ValueOption {
    const char* name;
    Opt opt;
    const char* missing;
};

// Every option that takes a value, by its name on the command line.
std::span<const ValueOption> value_options();

// Values gathered while scanning; defaults and clamping happen at the end.
struct Scan {
    RunConfig config;
    std::optional<std::uint64_t> timeout, parallel, bulk, flush, depth, attachment, expanded, text;
    std::optional<std::uint64_t> entries, ocr_pages, item_text;
    std::optional<std::uint64_t> connect_timeout, request_timeout, stall;
    std::optional<std::string> url, index;
    bool elastic_requested = false;
    // --shard auto, resolved from the environment once the scan is over.
    bool shard_auto = false;
    std::optional<std::uint64_t> shard_count;
    std::vector<std::string> positionals;
};

// Applies one option value; returns an error message or nothing.
std::optional<std::string> apply(Scan& s, Opt opt, const std::string& value);

// Unsigned decimal with an optional leading '+'; nothing on overflow.
std::optional<std::uint64_t> parse_number(const std::string& text);

}  // namespace corvel::cli
