#include "base/console.h"

#include <cstdio>
#include <mutex>

namespace corvel {

namespace {
std::mutex& console_mutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: detached threads may print at exit
    return *m;
}
ConsoleHooks g_hooks;

void emit(std::FILE* stream, std::string_view line) {
    std::lock_guard lock(console_mutex());
    if (g_hooks.before_line) g_hooks.before_line(g_hooks.context);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
    if (g_hooks.after_line) g_hooks.after_line(g_hooks.context);
}
}  // namespace

void print_out(std::string_view line) { emit(stdout, line); }
void print_err(std::string_view line) { emit(stderr, line); }

void set_console_hooks(ConsoleHooks hooks) {
    std::lock_guard lock(console_mutex());
    g_hooks = hooks;
}

}  // namespace corvel
