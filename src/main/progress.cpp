#include "main/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "pipeline/console.h"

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
        std::fputs("\r\x1b[2K", stderr);
        std::fflush(stderr);
        visible_ = false;
    }
    void draw_locked(bool force) {
        if (done_) return;
        auto now = std::chrono::steady_clock::now();
        if (!force && visible_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
        last_draw_ = now;
        std::fputs("\r\x1b[2K", stderr);
        if (spinner_) {
            static constexpr const char* ticks[] = {".", "..", "...", " "};
            std::fprintf(stderr, "%s%s", message_.c_str(), ticks[tick_++ % 4]);
        } else {
            constexpr int width = 30;
            int filled = length_ ? static_cast<int>(width * std::min(position_, length_) / length_) : 0;
            std::fputc('[', stderr);
            for (int i = 0; i < width; ++i) std::fputc(i < filled ? '#' : '-', stderr);
            std::fprintf(stderr, "] %llu/%llu %s", static_cast<unsigned long long>(position_),
                         static_cast<unsigned long long>(length_), message_.c_str());
        }
        std::fflush(stderr);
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
    std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace

std::unique_ptr<Progress> make_terminal_progress() {
    if (::isatty(STDERR_FILENO)) return std::make_unique<TerminalProgress>();
    return std::make_unique<SilentProgress>();
}

}  // namespace corvel
