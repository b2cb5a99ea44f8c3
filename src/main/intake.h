// The files discovery finds, taken into the run: this run's share queued
// for the workers, the other shards' files reserving their folder names,
// every file the run does not read listed with its reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "main/config.h"
#include "main/discovery.h"
#include "main/feeder.h"
#include "main/file_states.h"
#include "main/item_writer.h"
#include "main/output_claims.h"
#include "main/root_tracker.h"
#include "main/run_outputs.h"
#include "main/run_report.h"
#include "pipeline/formats.h"

namespace corvel {

class Intake {
public:
    Intake(const RunConfig& config, RunOutputs& outputs, const ResumeState& resume,
           ItemWriter& writer, RootTracker& roots, Feeder& feeder, OutputClaims& claims)
        : config_(config),
          outputs_(outputs),
          resume_(resume),
          writer_(writer),
          roots_(roots),
          feeder_(feeder),
          claims_(claims) {}

    // Walks the input tree once.
    void discover();

    // This run's top-level files and bytes, and the other shards'.
    const ShardShare& own_share() const { return own_share_; }
    const ShardShare& other_shards() const { return other_shards_; }
    // Bytes of the files queued for reading (those an earlier run finished
    // are not read again).
    std::uint64_t queued_bytes() const { return queued_bytes_; }
    std::uint64_t left_out_by_patterns() const { return left_out_by_patterns_; }
    // Files of types no reader takes.
    std::uint64_t unsupported() const { return unsupported_; }
    // Files the run being resumed had finished.
    std::uint64_t finished_earlier() const { return finished_earlier_; }
    // The run-time libraries the queued files need (NativeLibraries).
    unsigned native_libraries() const { return native_libraries_; }

private:
    void take(FoundFile&& found, std::uint64_t size);
    void reserve(const FoundFile& found, std::uint64_t size);
    void not_taken(const FoundFile& found, NotTaken why);
    void unreadable(const std::filesystem::path& dir, const std::error_code& error);

    const RunConfig& config_;
    RunOutputs& outputs_;
    const ResumeState& resume_;
    ItemWriter& writer_;
    RootTracker& roots_;
    Feeder& feeder_;
    OutputClaims& claims_;

    ShardShare own_share_, other_shards_;
    std::uint64_t queued_bytes_ = 0;
    std::uint64_t left_out_by_patterns_ = 0;
    std::uint64_t unsupported_ = 0;
    std::uint64_t finished_earlier_ = 0;
    unsigned native_libraries_ = kNoNativeLibraries;
};

}  // namespace corvel
