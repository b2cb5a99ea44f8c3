// The run driver: prepares the output tree, discovers input files, runs the
// worker pool and alone writes every output.
#pragma once

#include "main/config.h"
#include "main/progress.h"
#include "main/worker.h"
#include "pipeline/dispatch.h"

namespace corvel {

struct DriverHooks {
    // The reader entry point; tests substitute a slow or failing one.
    ReaderFn parse = &parse_file;
    // Null: a terminal bar when standard error is a terminal.
    Progress* progress = nullptr;
};

// Runs one ingestion and returns the exit status (0, 1, 3 or 4).
int run(const RunConfig& config, const DriverHooks& hooks = {});

}  // namespace corvel
