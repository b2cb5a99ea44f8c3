// `--shard auto`: which share of the tree this run takes, read from the
// variables a batch scheduler gives each task of an array of tasks:
// Kubernetes Indexed Jobs (JOB_COMPLETION_INDEX, 0-based; the pod is not
// told the number of completions), Slurm job arrays (SLURM_ARRAY_TASK_ID
// with _MIN, _MAX, _COUNT and _STEP) and AWS Batch array jobs
// (AWS_BATCH_JOB_ARRAY_INDEX, 0-based, and AWS_BATCH_JOB_ARRAY_SIZE). The
// count comes from the scheduler where it tells it, else from
// --shard-count or CORVEL_SHARD_COUNT; where both say it they must agree.
// Values are read from the environment captured at start-up, never later.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "main/shard.h"

namespace corvel {

// Every variable the resolution reads, for the start-up capture.
inline constexpr const char* kShardVariables[] = {
    "JOB_COMPLETION_INDEX",      "SLURM_ARRAY_TASK_ID",      "SLURM_ARRAY_TASK_MIN",
    "SLURM_ARRAY_TASK_MAX",      "SLURM_ARRAY_TASK_COUNT",   "SLURM_ARRAY_TASK_STEP",
    "AWS_BATCH_JOB_ARRAY_INDEX", "AWS_BATCH_JOB_ARRAY_SIZE", "CORVEL_SHARD_COUNT",
};

struct ShardChoice {
    Shard shard;
    // Where it came from, for the run's first line: "Slurm array
    // (SLURM_ARRAY_TASK_ID=5, SLURM_ARRAY_TASK_MIN=4, SLURM_ARRAY_TASK_COUNT=3)".
    std::string origin;
};

// The shard, or the usage error that names what is missing, out of range
// or in conflict. `count_option` is --shard-count when given.
std::variant<ShardChoice, std::string> shard_from_scheduler(
    const std::map<std::string, std::string>& environment,
    std::optional<std::uint64_t> count_option);

}  // namespace corvel
