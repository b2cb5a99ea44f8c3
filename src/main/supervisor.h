// Crash containment: a thin parent process runs the ingest as its child.
// The child keeps the list of files it holds in the output directory; when a
// native fault kills it, the parent records those files as failed and starts
// the child again, resuming the run without them.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "main/config.h"

namespace corvel {

// Files held by the ingest right now, one "<id>\t<display path>" line each.
inline constexpr const char* kHeldFile = "held.list";
// Files whose parse killed the ingest, one "<id>\t<display path>\t<error>"
// line each; never tried again.
inline constexpr const char* kCrashedFile = "crashed.list";

struct CrashedFile {
    std::string id, path, error;
};
std::vector<CrashedFile> read_crashed_files(const std::filesystem::path& output_dir);

// Runs `ingest` in a child process until it ends other than by a signal
// (or a crash with no file held) and returns its exit status. Call on the
// main thread before any other thread exists.
int supervise(RunConfig config, const std::function<int(const RunConfig&)>& ingest);

}  // namespace corvel
