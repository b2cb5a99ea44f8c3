// Ctrl-C and SIGTERM as a request the driver handles between messages:
// the first asks the run to wind down, a second to stop at once. Nothing
// happens inside a signal handler; a watcher thread takes the signals.
#pragma once

#include <string_view>

namespace corvel {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts later, and in the outside tools they spawn) and starts the watcher.
// Call on the main thread before any other thread exists.
void watch_interrupts();

// How many of the two signals have arrived so far.
unsigned interrupt_count();

// The error text of a mailbox that stopped early because of an interrupt;
// the driver counts it as not processed, not as failed.
inline constexpr std::string_view kStoppedByInterrupt = "stopped by interrupt";

}  // namespace corvel
