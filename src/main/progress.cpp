// The progress display. Written here rather than taken from a library: it
// measures what is known before the run starts (top-level files and their
// bytes), and must draw in plain ASCII without escape sequences when the
// terminal asks for it, or print whole lines when nobody watches a terminal.
#include "main/progress.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/console.h"

namespace corvel {

namespace {

using Clock = std::chrono::steady_clock;

std::string clock_text(std::uint64_t secs) {
    return fmt::format("{:02}:{:02}:{:02}", secs / 3600, (secs / 60) % 60, secs % 60);
}

// Columns of plain UTF-8 text: one per code point (the texts drawn here have
// no wide or combining characters worth measuring more finely).
std::size_t columns(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// At most `width` columns of `text`, cut on a code point boundary.
std::string fit(std::string_view text, std::size_t width) {
    std::size_t used = 0;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;
        if (used == width) break;
        ++used;
    }
    return std::string(text.substr(0, i));
}

// Non-ASCII replaced by '?', for a terminal that cannot show it.
std::string ascii_only(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if ((c & 0xC0) != 0x80) {
            out.push_back('?');
        }
    }
    return out;
}

std::size_t terminal_width() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

std::string rate_text(double bytes_per_second) {
    const double mb = bytes_per_second / 1e6;
    return mb >= 100 ? fmt::format("{:.0f} MB/s", mb) : fmt::format("{:.1f} MB/s", mb);
}

unsigned percent(const ProgressState& s) {
    if (s.files_total == 0) return 100;
    if (s.files_done >= s.files_total) return 100;
    const double share =
        s.bytes_total > 0 ? static_cast<double>(s.bytes_done) / static_cast<double>(s.bytes_total)
                          : static_cast<double>(s.files_done) / static_cast<double>(s.files_total);
    // Never 100% while a file is still being read.
    return std::min(99u, static_cast<unsigned>(share * 100.0));
}

struct Part {
    int keep;  // lower is kept longer
    std::string text;
};

std::vector<Part> parts_of(const ProgressState& s) {
    std::vector<Part> parts;
    parts.push_back({0, fmt::format("{}/{} files", grouped(s.files_done), grouped(s.files_total))});
    parts.push_back({1, fmt::format("{}%", percent(s))});
    parts.push_back({5, fmt::format("{} items", grouped(s.items))});
    if (s.failed > 0) parts.push_back({2, fmt::format("{} failed", grouped(s.failed))});
    if (s.seconds > 0) {
        parts.push_back({4, rate_text(static_cast<double>(s.bytes_done) / s.seconds)});
    }
    const std::optional<std::uint64_t> eta = eta_seconds(s);
    parts.push_back({3, "ETA " + (eta ? clock_text(*eta) : std::string("--:--:--"))});
    return parts;
}

std::string join(const std::vector<Part>& parts, int up_to) {
    std::string out;
    for (const Part& p : parts) {
        if (p.keep > up_to) continue;
        if (!out.empty()) out += "  ";
        out += p.text;
    }
    return out;
}

// The line with the most parts that fits, and the highest part kept.
std::pair<std::string, int> fitted(const std::vector<Part>& parts, std::size_t width) {
    for (int up_to = 5; up_to > 0; --up_to) {
        std::string line = join(parts, up_to);
        if (columns(line) <= width) return {std::move(line), up_to};
    }
    return {fit(join(parts, 0), width), 0};
}

}  // namespace

std::optional<std::uint64_t> eta_seconds(const ProgressState& s) {
    if (s.files_done >= s.files_total) return 0;
    if (s.bytes_done == 0 || s.seconds <= 0 || s.bytes_total <= s.bytes_done) return std::nullopt;
    const double rate = static_cast<double>(s.bytes_done) / s.seconds;
    return static_cast<std::uint64_t>(static_cast<double>(s.bytes_total - s.bytes_done) / rate +
                                      0.999);
}

std::string progress_line(const ProgressState& s, std::size_t width) {
    return fitted(parts_of(s), width).first;
}

namespace {

// Live: a bar redrawn in place on a steady tick (400 ms for the start-up
// spinner, 120 ms for the bar). Periodic: one whole line every few seconds,
// for logs and pipes.
class TerminalProgress final : public Progress {
public:
    TerminalProgress(bool live, std::chrono::seconds every)
        : live_(live), plain_(plain_terminal()), every_(every) {
        if (live_) set_console_hooks({&TerminalProgress::hide, &TerminalProgress::show, this});
        ticker_ = std::thread([this] { tick_loop(); });
    }
    ~TerminalProgress() override {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
            quit_ = true;
        }
        wake_.notify_all();
        ticker_.join();
        if (live_) set_console_hooks({});
    }

    void start_spinner(const std::string& message) override {
        std::lock_guard lock(mutex_);
        message_ = message;
        spinner_ = true;
        draw_locked();
    }
    void finish_spinner() override {
        std::lock_guard lock(mutex_);
        spinner_ = false;
        // The start-up text is not the bar's message.
        message_.clear();
        erase_locked();
    }
    void set_length(std::uint64_t) override {}
    void advance(std::uint64_t) override {}
    void start_run(std::uint64_t files, std::uint64_t bytes) override {
        std::lock_guard lock(mutex_);
        state_.files_total = files;
        state_.bytes_total = bytes;
        if (!started_) {
            started_ = true;
            start_ = Clock::now();
            last_line_ = start_;
        }
    }
    void file_done(std::uint64_t bytes) override {
        std::lock_guard lock(mutex_);
        ++state_.files_done;
        state_.bytes_done += bytes;
    }
    void set_counts(std::uint64_t items, std::uint64_t failed) override {
        std::lock_guard lock(mutex_);
        state_.items = items;
        state_.failed = failed;
    }
    void set_detail(std::function<std::string()> rows) override {
        std::lock_guard lock(mutex_);
        detail_ = std::move(rows);
    }
    void set_partial(std::uint64_t bytes) override {
        std::lock_guard lock(mutex_);
        partial_ = bytes;
    }
    void set_message(const std::string& message) override {
        std::lock_guard lock(mutex_);
        message_ = message;
    }
    void finish(const std::string& message) override {
        std::lock_guard lock(mutex_);
        if (!live_) {
            done_ = true;
            return;
        }
        message_ = message;
        state_.files_done = state_.files_total;
        state_.bytes_done = state_.bytes_total;
        draw_locked();
        std::fputc('\n', stderr);
        std::fflush(stderr);
        visible_ = false;
        done_ = true;
    }
    void clear() override {
        std::lock_guard lock(mutex_);
        erase_locked();
        done_ = true;
    }

private:
    static void hide(void* self) {
        auto* p = static_cast<TerminalProgress*>(self);
        std::lock_guard lock(p->mutex_);
        p->erase_locked();
    }
    static void show(void* self) {
        auto* p = static_cast<TerminalProgress*>(self);
        std::lock_guard lock(p->mutex_);
        p->draw_locked();
    }

    void tick_loop() {
        std::unique_lock lock(mutex_);
        while (!quit_) {
            const auto period = !live_     ? std::chrono::milliseconds(250)
                                : spinner_ ? std::chrono::milliseconds(400)
                                           : std::chrono::milliseconds(120);
            wake_.wait_for(lock, period, [&] { return quit_; });
            if (quit_ || done_) break;
            if (!live_) {
                if (started_ && Clock::now() - last_line_ >= every_) {
                    last_line_ = Clock::now();
                    std::string line = "progress: " + progress_line(snapshot_locked(), 1000);
                    std::vector<std::string> extra = message_rows();
                    lock.unlock();
                    // print_err takes the console lock; ours is released so a
                    // driver call never waits behind standard error.
                    print_err(line);
                    for (const std::string& row : extra) print_err(row);
                    lock.lock();
                }
                continue;
            }
            if (spinner_ || started_) {
                ++tick_;
                draw_locked();
            }
        }
    }

    ProgressState snapshot_locked() const {
        ProgressState s = state_;
        s.bytes_done = std::min(s.bytes_total, s.bytes_done + partial_);
        s.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        return s;
    }

    // The detail rows (with --stats), for periodic lines and under the bar.
    std::vector<std::string> message_rows() const {
        std::vector<std::string> rows;
        if (!detail_) return rows;
        std::string text = detail_();
        // The list's marker, where only ASCII may be shown.
        for (std::size_t at; plain_ && (at = text.find("\u25b6")) != std::string::npos;) {
            text.replace(at, 3, ">");
        }
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) rows.push_back("  " + text.substr(start, end - start));
            start = end + 1;
        }
        return rows;
    }

    void erase_locked() {
        if (!visible_) return;
        std::string text;
        if (plain_) {
            // No escape sequences: overwrite with spaces.
            text = "\r" + std::string(drawn_columns_, ' ') + "\r";
        } else {
            text = "\r\x1b[2K";
            for (int i = 1; i < lines_; ++i) text += "\x1b[1A\x1b[2K";
        }
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        visible_ = false;
    }

    std::vector<std::string> rows_locked(std::size_t width) {
        static constexpr const char* ticks[] = {".", "..", "...", " "};
        static constexpr const char* spin[] = {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c",
                                               "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};
        static constexpr const char* ascii_spin[] = {"|", "/", "-", "\\"};
        std::vector<std::string> rows;
        if (spinner_) {
            rows.push_back(fit(message_ + ticks[tick_ % 4], width));
            return rows;
        }
        const ProgressState s = snapshot_locked();
        const std::string spinner = plain_ ? ascii_spin[tick_ % 4] : spin[tick_ % 10];
        const std::string clock = "[" + clock_text(static_cast<std::uint64_t>(s.seconds)) + "] ";
        const std::vector<Part> parts = parts_of(s);
        // Narrowing, the elapsed clock goes first, then the bar shrinks; the
        // bar is dropped before the counts, the ETA or the rate are.
        struct Layout {
            bool clock;
            std::size_t bar;
            int needed;  // parts kept beside the bar
        };
        static constexpr Layout layouts[] = {
            {true, 30, 5}, {true, 20, 5}, {false, 20, 5}, {false, 12, 5}, {false, 12, 4}};
        bool with_clock = false;
        std::size_t bar_width = 0;
        std::string text;
        for (const Layout& l : layouts) {
            const std::size_t fixed = 2 + (l.clock ? columns(clock) : 0) + l.bar + 3;
            if (width < fixed) continue;
            auto [line, kept] = fitted(parts, width - fixed);
            if (kept >= l.needed) {
                with_clock = l.clock;
                bar_width = l.bar;
                text = std::move(line);
                break;
            }
        }
        if (bar_width == 0) text = fitted(parts, width > 2 ? width - 2 : 0).first;

        std::string first = (plain_ ? spinner : "\x1b[32m" + spinner + "\x1b[0m") + " ";
        std::size_t used = 2;
        if (with_clock) {
            first += clock;
            used += columns(clock);
        }
        if (bar_width > 0) {
            const std::size_t filled = bar_width * percent(s) / 100;
            std::string done_part, rest_part;
            for (std::size_t i = 0; i < filled; ++i) done_part += plain_ ? "#" : "\u2588";
            for (std::size_t i = filled; i < bar_width; ++i) rest_part += plain_ ? "-" : "\u2591";
            if (plain_) {
                first += "[" + done_part + rest_part + "] ";
            } else {
                first += "[\x1b[32m" + done_part + "\x1b[2m" + rest_part + "\x1b[0m] ";
            }
            used += bar_width + 3;
        }
        first += text;
        used += columns(text);

        // The message (a mailbox's count) continues the bar's row, cut to
        // the width; the detail rows (--stats) go below. A plain terminal
        // gets the one row: without escapes the cursor cannot go back up to
        // erase more.
        std::string message = message_.substr(0, message_.find('\n'));
        if (plain_) message = ascii_only(message);
        if (!message.empty() && width > used + 2) {
            const std::string shown = fit(message, width - used - 2);
            first += "  " + shown;
            used += 2 + columns(shown);
        }
        rows.push_back(first);
        if (!plain_) {
            for (const std::string& row : message_rows()) rows.push_back(fit(row, width));
        }
        drawn_columns_ = used;
        return rows;
    }

    void draw_locked() {
        if (done_ || !live_) return;
        erase_locked();
        // One column spare: writing the last column leaves some terminals
        // waiting to wrap.
        const std::size_t width = std::max<std::size_t>(terminal_width(), 2) - 1;
        const std::vector<std::string> rows = rows_locked(width);
        std::string text;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (i > 0) text += '\n';
            text += rows[i];
        }
        if (spinner_) drawn_columns_ = columns(text);
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        lines_ = static_cast<int>(rows.size());
        visible_ = true;
    }

    const bool live_;
    const bool plain_;
    const std::chrono::seconds every_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread ticker_;
    std::string message_;
    ProgressState state_;
    std::uint64_t partial_ = 0;
    std::function<std::string()> detail_;
    bool spinner_ = false;
    bool started_ = false;
    bool visible_ = false;
    bool done_ = false;
    bool quit_ = false;
    unsigned tick_ = 0;
    int lines_ = 0;
    std::size_t drawn_columns_ = 0;
    Clock::time_point start_{};
    Clock::time_point last_line_{};
};

}  // namespace

std::unique_ptr<Progress> make_terminal_progress(ProgressMode mode, std::uint64_t every_secs,
                                                 bool quiet) {
    if (quiet || mode == ProgressMode::never) return std::make_unique<SilentProgress>();
    const auto every = std::chrono::seconds(std::max<std::uint64_t>(every_secs, 1));
    const bool live = mode == ProgressMode::always || ::isatty(STDERR_FILENO);
    return std::make_unique<TerminalProgress>(live, every);
}

}  // namespace corvel
