// One-time set-up of the native libraries, done on the main thread before
// any other thread exists.
#pragma once

#include <string>

namespace corvel {

// Initialises every library that keeps process-wide state and sets the
// environment the outside OCR tools inherit; the HTTP library only with
// `http` (runs that index). Returns an error text when a library refuses to
// start; the run cannot go on without it.
std::string prepare_libraries(bool http);

}  // namespace corvel
