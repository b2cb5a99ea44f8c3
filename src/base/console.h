// Line output to standard output and standard error. One lock keeps lines
// from different threads whole and lets the progress display step aside.
#pragma once

#include <string_view>

namespace corvel {

void print_out(std::string_view line);  // appends '\n'
void print_err(std::string_view line);  // appends '\n'

// Hook the progress display installs so lines are not drawn over it.
struct ConsoleHooks {
    void (*before_line)(void*) = nullptr;
    void (*after_line)(void*) = nullptr;
    void* context = nullptr;
};
void set_console_hooks(ConsoleHooks hooks);

}  // namespace corvel
