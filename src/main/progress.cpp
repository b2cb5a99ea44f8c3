#include "main/progress.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <cstdio>
#include <mutex>

#include "base/console.h"

namespace corvel {

namespace {

// A one-line bar: "[#####     ] pos/len message", redrawn at most every
// 100 ms so a fast run does not spend its time on the terminal.
class TerminalProgress final : public Progress {
public:
    TerminalProgress() {
        set_console_hooks({&TerminalProgress::hide, &TerminalProgress::show, this});
    }
    ~TerminalProgress() override { set_console_hooks({}); }

    void start_spinner(const std::string& message) override {
        std::lock_guard lock(mutex_);
        message_ = message;
        spinner_ = true;
        draw_locked(true);
    }
    void finish_spinner() override {
        std::lock_guard lock(mutex_);
        spinner_ = false;
        erase_locked();
    }
    void set_length(std::uint64_t length) override {
        std::lock_guard lock(mutex_);
        length_ = length;
        draw_locked(false);
    }
    void advance(std::uint64_t delta) override {
        std::lock_guard lock(mutex_);
        position_ += delta;
        draw_locked(false);
    }
    void set_message(const std::string& message) override {
        std::lock_guard lock(mutex_);
        message_ = message;
        draw_locked(false);
    }
    void finish(const std::string& message) override {
        std::lock_guard lock(mutex_);
        message_ = message;
        position_ = length_;
        draw_locked(true);
        std::fputc('\n', stderr);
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
        if (!p->done_) p->draw_locked(true);
    }
    void erase_locked() {
        if (!visible_) return;
        // The message may span several lines (the statistics block).
        std::fputs("\r\x1b[2K", stderr);
        for (int i = 1; i < lines_; ++i) std::fputs("\x1b[1A\x1b[2K", stderr);
        std::fflush(stderr);
        visible_ = false;
    }
    static std::string clock_text(std::uint64_t secs) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(secs / 3600),
                      static_cast<unsigned long long>((secs / 60) % 60), static_cast<unsigned long long>(secs % 60));
        return buf;
    }
    void draw_locked(bool force) {
        if (done_) return;
        auto now = std::chrono::steady_clock::now();
        if (!force && visible_ && now - last_draw_ < std::chrono::milliseconds(120)) return;
        last_draw_ = now;
        erase_locked();
        static constexpr const char* ticks[] = {".", "..", "...", " "};
        static constexpr const char* spin[] = {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c", "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};
        std::string line;
        if (spinner_) {
            line = message_ + ticks[tick_++ % 4];
        } else {
            if (start_ == std::chrono::steady_clock::time_point{}) start_ = now;
            const auto elapsed = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
            constexpr std::uint64_t width = 40;
            const std::uint64_t pos = std::min(position_, length_);
            const std::uint64_t filled = length_ ? width * pos / length_ : 0;
            std::string bar;
            for (std::uint64_t i = 0; i < width; ++i) bar += i < filled ? "\u25b1" : "\u25b0";
            const std::uint64_t percent = length_ ? 100 * pos / length_ : 0;
            std::uint64_t eta = 0;
            if (pos > 0 && length_ > pos) eta = elapsed * (length_ - pos) / pos;
            line = std::string("\x1b[32m") + spin[tick_++ % 10] + "\x1b[0m [" + clock_text(elapsed) + "] [\x1b[36m" +
                   bar + "\x1b[0m] " + std::to_string(position_) + "/" + std::to_string(length_) + " (" +
                   std::to_string(percent) + "%) ETA " + clock_text(eta) + " " + message_;
        }
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        lines_ = 1 + static_cast<int>(std::count(line.begin(), line.end(), '\n'));
        visible_ = true;
    }

    std::mutex mutex_;
    std::string message_;
    std::uint64_t length_ = 0;
    std::uint64_t position_ = 0;
    bool spinner_ = false;
    bool visible_ = false;
    bool done_ = false;
    unsigned tick_ = 0;
    int lines_ = 0;
    std::chrono::steady_clock::time_point start_{};
    std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace

std::unique_ptr<Progress> make_terminal_progress() {
    if (::isatty(STDERR_FILENO)) return std::make_unique<TerminalProgress>();
    return std::make_unique<SilentProgress>();
}

}  // namespace corvel
