/*
 * Serialises console output. Each line has its control characters escaped, then is written with a
 * newline and flushed under one process-wide mutex, between the optional hooks set through
 * set_console_hooks. Also keeps the plain-terminal flag and a thousands-grouping formatter.
 */
#include "base/console.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace corvel {

std::string escape_controls(std::string_view line) {
    auto is_control = [](unsigned char c) {
        // Newline and tab pass through; other C0 bytes and DEL are escaped, e.g. ESC becomes \x1b.
        return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f;
    };
    // C1 controls arrive as UTF-8 (C2 80 .. C2 9F); some terminals act on
    // U+009B as they do on ESC [.
    auto is_c1 = [&](std::size_t i) {
        return static_cast<unsigned char>(line[i]) == 0xC2 && i + 1 < line.size() &&
               static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(line[i + 1]) <= 0x9F;
    };
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (is_control(c)) {
            out += fmt::format("\\x{:02x}", c);
        } else if (is_c1(i)) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(line[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

namespace {
std::atomic<bool> g_plain{false};
}  // namespace

void set_plain_terminal(bool plain) { g_plain.store(plain); }
bool plain_terminal() { return g_plain.load(); }

std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit that has a multiple of three digits after it; e.g.
        // 1234567 gives 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

namespace {
std::mutex& console_mutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: detached threads may print at exit
    return *m;
}
ConsoleHooks g_hooks;

// Escaping happens before the lock is taken. The hooks run inside it, so a hook must not print
// through these functions, since the mutex is not recursive.
void emit(std::FILE* stream, std::string_view raw) {
    const std::string line = escape_controls(raw);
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

// Takes the console mutex, so the hooks never change while a line is being written.
void set_console_hooks(ConsoleHooks hooks) {
    std::lock_guard lock(console_mutex());
    g_hooks = hooks;
}

}  // namespace corvel
