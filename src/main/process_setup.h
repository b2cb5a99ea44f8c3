// Process-wide settings made once at start-up, before any thread exists.
#pragma once

namespace corvel {

// Takes the locale from the environment so that libraries converting names
// (libarchive's UTF-8 entry names above all) see a character set; when the
// environment names none, or only the plain "C" locale, C.UTF-8 is used so
// non-ASCII names still convert. The user's own locale, NO_COLOR and
// TERM=dumb decide whether the terminal is drawn on in plain ASCII. Also ignores SIGPIPE: a reader
// that closes our standard output must not end the run before its outputs are flushed.
void set_up_process();

}  // namespace corvel
