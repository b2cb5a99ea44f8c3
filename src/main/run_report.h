// What the run says on the console at its start and at its end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "main/config.h"
#include "main/progress.h"
#include "pipeline/fan_out.h"

namespace corvel {

struct RunCounters;
struct WorkerShared;

// The line that says what the run is about to do.
void print_start_line(const RunConfig& config, std::uint64_t files, std::uint64_t bytes);

// Top-level files and their bytes, of one share of a sharded tree.
struct ShardShare {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
// "Shard 2/3 from Slurm array (...): 12 of 40 files, 3.2 GB of 9.6 GB": which
// share this run is, where that came from, and how much of the tree it got.
void print_shard_line(const RunConfig& config, const ShardShare& own, const ShardShare& others);
// A tree with nothing to read, and how many files the patterns left out.
void print_nothing_found(const RunConfig& config, std::uint64_t left_out_by_patterns);
// Every setting, for a log that has to say how a run was made.
void print_settings(const RunConfig& config);

struct RunTotals {
    const std::vector<std::pair<std::string, std::string>>& failures;
    const std::map<std::string, std::uint64_t>& per_type;
    const FanOutCounters& traversal;
    std::uint64_t attachment_tasks = 0;
    std::uint64_t zip_child_tasks = 0;
    std::uint64_t skipped_expanded_limit = 0;
    const RunCounters& counters;
    double seconds = 0.001;
    // The run was interrupted: the bar is cleared rather than completed.
    bool stopped = false;
};

// The block under the progress line with --stats: the files being read
// and, with --runtime-stats, the readers' counters.
std::function<std::string()> active_files_detail(std::shared_ptr<const WorkerShared> shared,
                                                 bool runtime_stats);

void print_summary(const RunConfig& config, const RunTotals& totals, Progress& progress);

// What became of the files (top-level files, archive entries and
// attachments alike) a run was given.
struct FileAccount {
    std::uint64_t read = 0;     // read, wholly or in part
    std::uint64_t partial = 0;  // of those, read in part (reasons in the report)
    std::uint64_t failed = 0;
    std::uint64_t skipped = 0;        // by a limit or a pattern
    std::uint64_t not_processed = 0;  // left for --resume
    std::uint64_t earlier = 0;        // finished by the run this one resumed
    std::uint64_t items = 0;
    std::uint64_t bytes = 0;
    double seconds = 0.001;
    // Lines of the exceptions report once the run ended.
    std::uint64_t reported = 0;
    // Items marked as duplicates and the keys they share; unset when the
    // run stopped before deciding.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> duplicates;
};

// What an interrupted run left, and how to finish it. Duplicates whose
// small documents the index has not yet acknowledged are no files, but
// --resume still has them to send.
std::string interrupted_run_line(std::uint64_t files, std::uint64_t duplicates);

// The progress display the run's settings ask for.
std::unique_ptr<Progress> make_run_progress(const RunConfig& config);

// Prints the account (unless quiet and clean) and writes --summary-json;
// the exit status, 1 instead of 0 when the summary cannot be written.
int report_account(const RunConfig& config, const FileAccount& account,
                   const std::map<std::string, std::uint64_t>& per_type, int status);

// Lines of a file (0 when it cannot be read).
std::uint64_t count_lines(const std::filesystem::path& file);

// The last lines on screen: the account, the speed, and where to read
// about every file that was not read whole.
void print_account(const RunConfig& config, const FileAccount& account);
// The same account as JSON, with the exit status; false (and a message on
// standard error) when the file cannot be written.
bool write_summary_json(const std::string& path, const RunConfig& config,
                        const FileAccount& account,
                        const std::map<std::string, std::uint64_t>& per_type, int status);

}  // namespace corvel
