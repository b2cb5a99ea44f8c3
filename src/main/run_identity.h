// Which tree, read with which options, an output directory holds. The
// first line of run.journal says it, so that a later run can tell its own
// output from another run's, and from a directory that is no run's at all:
// resuming into the output of another tree would merge two trees in one
// manifest, and a fresh run into it would leave the other tree's folders
// standing beside its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "main/config.h"

namespace corvel {

// The journal's first line for a run of `config` (without the newline): a
// JSON object of the input root and every option that changes what is
// written.
std::string identity_line(const RunConfig& config);

// Whether a journal line is an identity line rather than a file's line.
bool is_identity_line(std::string_view line);

// How the run recorded in `line` differs from a run of `config`, in words
// ("--export-rag-jsonl: off then, on now; ..."); empty when it does not.
std::string identity_differences(std::string_view line, const RunConfig& config);

// Checks that the run may write into its output directory, emptying it
// first with --overwrite. A new or empty directory, or one holding the
// output of the same tree and options, may be written to; the output of
// another tree or options only with --overwrite; a directory no run wrote,
// never. Returns the refusal to print.
std::optional<std::string> claim_output_directory(const RunConfig& config);

// Before the run writes anything: the input exists, the output is not the
// input, and the output directory is this run's to use. Prints why not and
// returns the exit status; 0 to go on.
int check_places(const RunConfig& config);

}  // namespace corvel
