#include "main/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/console.h"

namespace corvel {

namespace {

using Clock = std::chrono::steady_clock;

std::string clock_text(std::uint64_t secs) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu",
                  static_cast<unsigned long long>(secs / 3600),
                  static_cast<unsigned long long>((secs / 60) % 60),
                  static_cast<unsigned long long>(secs % 60));
    return buf;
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

std::size_t terminal_width() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// The bar of the run: values are set by the driver and the statistics
// printer; a thread of its own redraws on a steady tick (400 ms for the
// start-up spinner, 120 ms for the bar), so the clock and spinner move
// during a long parse and the latest values always reach the screen. Every
// row is cut to the terminal's width, so nothing wraps and the erase before
// each redraw removes exactly what was drawn.
class TerminalProgress final : public Progress {
public:
    TerminalProgress() {
        set_console_hooks({&TerminalProgress::hide, &TerminalProgress::show, this});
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
        set_console_hooks({});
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
    void set_length(std::uint64_t length) override {
        std::lock_guard lock(mutex_);
        length_ = length;
        if (!spinner_) start_bar_locked();
    }
    void advance(std::uint64_t delta) override {
        std::lock_guard lock(mutex_);
        start_bar_locked();
        position_ += delta;
        samples_.emplace_back(Clock::now(), position_);
        while (samples_.size() > 2 &&
               samples_.back().first - samples_.front().first > kRateWindow) {
            samples_.pop_front();
        }
    }
    void set_message(const std::string& message) override {
        std::lock_guard lock(mutex_);
        message_ = message;
    }
    void finish(const std::string& message) override {
        std::lock_guard lock(mutex_);
        message_ = message;
        position_ = length_;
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
    static constexpr auto kRateWindow = std::chrono::seconds(30);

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
            const auto period =
                spinner_ ? std::chrono::milliseconds(400) : std::chrono::milliseconds(120);
            wake_.wait_for(lock, period, [&] { return quit_; });
            if (quit_) break;
            if (spinner_ || started_) {
                ++tick_;
                draw_locked();
            }
        }
    }

    void start_bar_locked() {
        if (!started_) {
            started_ = true;
            start_ = Clock::now();
        }
    }

    void erase_locked() {
        if (!visible_) return;
        std::string text = "\r\x1b[2K";
        for (int i = 1; i < lines_; ++i) text += "\x1b[1A\x1b[2K";
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        visible_ = false;
    }

    // Seconds left at the rate of the recent window; 0 until there is one.
    std::uint64_t eta_seconds(Clock::time_point now) const {
        if (samples_.empty() || position_ >= length_) return 0;
        const auto& [first_time, first_pos] = samples_.front();
        double seconds = std::chrono::duration<double>(now - first_time).count();
        std::uint64_t done = position_ - first_pos;
        if (samples_.size() < 2 || done == 0) {
            // Too few recent steps: the average since the start.
            seconds = std::chrono::duration<double>(now - start_).count();
            done = position_;
        }
        if (done == 0 || seconds <= 0) return 0;
        const double left =
            static_cast<double>(length_ - position_) * seconds / static_cast<double>(done);
        return static_cast<std::uint64_t>(left + 0.999);
    }

    std::vector<std::string> rows_locked(std::size_t width) {
        static constexpr const char* ticks[] = {".", "..", "...", " "};
        static constexpr const char* spin[] = {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c",
                                               "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};
        std::vector<std::string> rows;
        if (spinner_) {
            rows.push_back(fit(message_ + ticks[tick_ % 4], width));
            return rows;
        }
        start_bar_locked();
        const auto now = Clock::now();
        const auto elapsed = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
        const std::uint64_t pos = std::min(position_, length_);
        const std::string counts = std::to_string(position_) + "/" + std::to_string(length_) +
                                   " (" + std::to_string(length_ ? 100 * pos / length_ : 0) +
                                   "%) ETA " + clock_text(eta_seconds(now));
        const std::string head = std::string(spin[tick_ % 10]) + " [" + clock_text(elapsed) + "] ";
        // The bar gives way first when the terminal is narrow; the counts stay.
        const std::size_t fixed = columns(head) + 3 + columns(counts);
        const std::size_t bar_width =
            width > fixed + 10 ? std::min<std::size_t>(40, width - fixed) : 0;
        const std::size_t filled = length_ ? bar_width * pos / length_ : 0;
        std::string done_part, rest_part;
        for (std::size_t i = 0; i < filled; ++i) done_part += "\u25b1";
        for (std::size_t i = filled; i < bar_width; ++i) rest_part += "\u25b0";
        std::string first =
            "\x1b[32m" + std::string(spin[tick_ % 10]) + "\x1b[0m [" + clock_text(elapsed) + "] ";
        std::size_t used = columns(head);
        if (bar_width > 0) {
            first += "[\x1b[36m" + done_part + "\x1b[34m" + rest_part + "\x1b[0m] ";
            used += bar_width + 3;
        }
        const std::string rest = fit(counts, width > used ? width - used : 0);
        first += rest;
        used += columns(rest);

        // The message may span several rows (the statistics block): its
        // first row continues the bar's, every row is cut to the width.
        std::size_t start = 0;
        bool first_row = true;
        do {
            const std::size_t end = message_.find('\n', start);
            const std::string_view piece = std::string_view(message_).substr(
                start, end == std::string::npos ? std::string::npos : end - start);
            if (first_row) {
                if (!piece.empty() && width > used + 1) first += " " + fit(piece, width - used - 1);
                rows.push_back(first);
                first_row = false;
            } else {
                rows.push_back(fit(piece, width));
            }
            if (end == std::string::npos) break;
            start = end + 1;
        } while (true);
        return rows;
    }

    void draw_locked() {
        if (done_) return;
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
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        lines_ = static_cast<int>(rows.size());
        visible_ = true;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread ticker_;
    std::string message_;
    std::uint64_t length_ = 0;
    std::uint64_t position_ = 0;
    bool spinner_ = false;
    bool started_ = false;
    bool visible_ = false;
    bool done_ = false;
    bool quit_ = false;
    unsigned tick_ = 0;
    int lines_ = 0;
    Clock::time_point start_{};
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

}  // namespace

std::unique_ptr<Progress> make_terminal_progress() {
    if (::isatty(STDERR_FILENO)) return std::make_unique<TerminalProgress>();
    return std::make_unique<SilentProgress>();
}

}  // namespace corvel
