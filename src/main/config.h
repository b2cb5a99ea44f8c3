// The run configuration and the command-line scanner that builds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "main/shard.h"

namespace corvel {

enum class LogLevel { error = 0, warn = 1, info = 2, verbose = 3 };

// auto: a live bar on a terminal, a plain line now and then otherwise.
enum class ProgressMode { automatic, always, never };

struct ElasticConfig {
    std::string url;
    std::string index = "corvel-items";
    std::chrono::milliseconds flush_interval{2000};
    std::uint64_t bulk_size = 200;
    // Bounds of every request, the pre-check's included.
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds request_timeout{300000};
    std::chrono::seconds stall_timeout{60};
};

// The most workers a run may ask for.
inline constexpr std::uint64_t kMaxWorkers = 1024;

struct RunConfig {
    std::string input_dir;
    std::string output_dir;
    LogLevel log_level = LogLevel::error;
    std::vector<std::string> include_patterns;
    std::vector<std::string> exclude_patterns;
    std::uint64_t parse_timeout_ms = 900000;
    bool parse_timeout_enabled = true;
    std::uint64_t workers = 1;
    bool stats_enabled = false;
    std::uint64_t stats_interval_secs = 5;
    bool runtime_stats = false;
    bool export_rag_jsonl = false;
    bool no_local_output = false;
    std::optional<ElasticConfig> elastic;
    std::uint64_t max_recursion_depth = 8;
    std::uint64_t max_attachment_bytes = 25000000;
    std::uint64_t max_expanded_bytes = 20000000000ULL;
    std::uint64_t max_archive_entries = 100000;
    std::uint64_t ocr_max_pages = 500;
    std::uint64_t max_text_bytes = 100000000;
    // The most text (and HTML body) one item keeps, enforced while readers
    // build it.
    std::uint64_t max_item_text_bytes = 100000000;
    bool ocr_enabled = false;
    // `--ocr auto`: recognise only PDF pages without a text layer (and every
    // image); ocr_enabled is then true as well.
    bool ocr_auto = false;
    std::string ocr_lang = "eng";
    // Only this share of the top-level files (--shard K/N, or auto from a
    // job scheduler's variables), and where it came from, in words.
    std::optional<Shard> shard;
    std::string shard_origin;
    // With more than one shard, a PST/OST mailbox larger than this is cut
    // into parts by its messages in walk order, and the parts are shared
    // out like files (--split-mailbox-bytes).
    std::uint64_t split_mailbox_bytes = 2ULL << 30;
    // Continue a run that was stopped, into its output directory.
    bool resume = false;
    // Duplicates keep only a small item.json and their manifest line: no
    // attachment files, no chunks, a small index document.
    bool dedupe = false;
    // Empty the output directory (one a run wrote) before writing to it.
    bool overwrite = false;
    // Bring an earlier run's output up to date with the tree: unchanged
    // files are not read again, the items of changed and removed ones go.
    bool update = false;
    // What an update found, once it has prepared the output (the run then
    // goes on as a resumed one).
    struct UpdateCounts {
        std::uint64_t unchanged = 0, changed = 0, added = 0, removed = 0;
    };
    std::optional<UpdateCounts> update_counts;
    // List what a run would read, and write nothing.
    bool dry_run = false;
    // Where to write the run's account as JSON (--summary-json); empty: nowhere.
    std::string summary_json;
    ProgressMode progress = ProgressMode::automatic;
    // The plain progress line's period when the bar is not drawn.
    std::uint64_t progress_every_secs = 30;
    // No progress and no start line: errors and the summary only.
    bool quiet = false;

    bool verbose() const { return log_level == LogLevel::verbose; }
};

// The environment variables the scanner reads, captured once.
using Environment = std::map<std::string, std::string>;
Environment capture_environment();

// What the process must do instead of running: print and exit.
struct CliExit {
    int status = 0;
    std::string stdout_text;
    std::string stderr_text;
};

std::variant<RunConfig, CliExit> scan_command_line(const std::vector<std::string>& arguments,
                                                   const Environment& environment);

// Scans and, on help, version or any error, prints and ends the process.
RunConfig parse_command_line(const std::vector<std::string>& arguments,
                             const Environment& environment);

std::string help_text();

// One option as the help, the manual page and shell completion show it.
struct OptionDoc {
    const char* section;  // heading it is listed under
    const char* name;     // "--parallel"; "-h, --help" style aliases in `names`
    const char* names;    // as shown: "-h, --help"
    const char* value;    // "<n>", or "" for a flag
    const char* help;     // sentences, wrapped by the printer
    const char* choices;  // space-separated values to complete, "" for none,
                          // "@dir" / "@file" for paths
};
const std::vector<OptionDoc>& option_docs();

// The manual page (roff) and the bash completion script, from option_docs().
std::string man_page();
std::string bash_completion();

// The closest option name to a mistyped one, or "" when none is close.
std::string closest_option(std::string_view typed);
inline constexpr const char* kVersionLine = "corvel 1.0.1";

}  // namespace corvel
