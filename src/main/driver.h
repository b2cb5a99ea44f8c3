// The run driver: prepares the output tree, discovers input files, runs the
// worker pool and alone writes every output.
#pragma once

#include <atomic>
#include <cstdint>

#include "main/config.h"
#include "main/progress.h"
#include "pipeline/dispatch.h"

namespace corvel {

struct RunCounters {
    std::atomic<std::uint64_t> queued_tasks{0};
    std::atomic<std::uint64_t> active_tasks{0};
    std::atomic<std::uint64_t> completed_tasks{0};
    std::atomic<std::uint64_t> failed_tasks{0};
    std::atomic<std::uint64_t> bytes_processed{0};
    std::atomic<std::uint64_t> total_targets{0};
    std::atomic<std::uint64_t> libpff_started{0};
    std::atomic<std::uint64_t> libpff_failed{0};
    std::atomic<std::uint64_t> pst_items{0};
    std::atomic<std::uint64_t> office_total{0};
    std::atomic<std::uint64_t> office_ok{0};
    std::atomic<std::uint64_t> office_failed{0};
};

struct DriverHooks {
    // The reader entry point; tests substitute a slow or failing one.
    ReaderFn parse = &parse_file;
    // Null: a terminal bar when standard error is a terminal.
    Progress* progress = nullptr;
};

// Runs one ingestion and returns the exit status (0, 1, 3 or 4).
int run(const RunConfig& config, const DriverHooks& hooks = {});

}  // namespace corvel
