// --dry-run: what a run over the same input and options would read, and
// what it would leave out, listed without writing anything (not even the
// output directory).
#pragma once

#include "main/config.h"

namespace corvel {

// The exit status: 0, or 3 when the input does not exist.
int dry_run(const RunConfig& config);

}  // namespace corvel
