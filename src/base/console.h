// Line output to standard output and standard error. One lock keeps lines
// from different threads whole and lets the progress display step aside.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvel {

// Both print `line` through escape_controls and append '\n'.
void print_out(std::string_view line);
void print_err(std::string_view line);

// The line with terminal control characters shown, not obeyed: C0 controls
// other than newline and tab, DEL, and the C1 controls become "\x1b" or
// "\u009b". A file name can hold an escape sequence that would otherwise
// rewrite the screen or the terminal's title.
std::string escape_controls(std::string_view line);

// Whether what is drawn on the terminal must be plain: ASCII only and no
// escape sequences (no colour, no cursor movement). Set once at start-up
// from NO_COLOR, TERM=dumb and the user's locale.
void set_plain_terminal(bool plain);
bool plain_terminal();

// 3003 as "3,003": counts a person reads at a glance.
std::string grouped(std::uint64_t n);

// Hook the progress display installs so lines are not drawn over it.
struct ConsoleHooks {
    void (*before_line)(void*) = nullptr;
    void (*after_line)(void*) = nullptr;
    void* context = nullptr;
};
void set_console_hooks(ConsoleHooks hooks);

}  // namespace corvel
