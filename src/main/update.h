// --update: brings an earlier run's output up to date with its tree. Before
// the ingest starts, the files of the tree are compared with the stamps
// (size, modification time, output folder) their finished journal lines
// carry; what belongs to every other file the output holds (changed files,
// removed files, files an earlier run did not finish, files it skipped) is
// removed: index documents first, then item folders, then its lines in the
// manifest, the exceptions report and the chunk export. The journal is
// then rewritten to list the unchanged files alone, and the run goes on as
// a resumed one, reading exactly the changed and new files. Since outputs
// are put in order at the end, the result is the output of a clean run over
// the new tree.
//
// Removing is not one step, so it is announced first: update.pending names
// the files kept, and a run killed while removing (or an index that refused
// a delete) leaves it behind; --resume, or --update again, finishes the
// removal before anything is read. The file stays, marked "ingesting", until
// the run ends settled, so a resumed update still prints its counts.
#pragma once

#include <optional>

#include "main/config.h"

namespace corvel {

inline constexpr const char* kUpdatePendingFile = "update.pending";

// With --update (or --resume of an update): prepares the output as above
// and turns the run into a resumed one with config.update_counts set.
// Returns the exit status when the run must end here; nothing when it goes
// on (also when there is nothing to prepare, and for problems the run
// itself reports, such as a missing input).
std::optional<int> prepare_update(RunConfig& config);

}  // namespace corvel
