// One-time set-up of the native libraries. What every run needs is done on
// the main thread before any other thread exists; what only reading files
// needs waits until the run has found a file to read, and is done on the
// driver thread before the first worker starts, so a run over an empty
// tree (or one that stops at a command-line or output error) pays nothing
// for libraries it never calls.
#pragma once

#include <string>

namespace corvel {

// Sets the environment the outside OCR tools inherit, the time zone and the
// Unicode data, and the HTTP library with `http` (runs that index). Returns
// an error text when a library refuses to start; the run cannot go on
// without it.
std::string prepare_process(bool http);

// Opens the run-time libraries named by `libraries` (NativeLibraries bits,
// pipeline/formats.h) and initialises those that keep process-wide state
// (compound files, MIME, PDF messages). Call before any worker thread reads
// a file. A library that cannot be opened only fails the files needing it,
// with the reason.
void prepare_readers(unsigned libraries);

}  // namespace corvel
