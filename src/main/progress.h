// What the driver tells the progress display. The terminal drawing lives in
// its own class; tests and non-terminal runs use the silent one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace corvel {

class Progress {
public:
    virtual ~Progress() = default;
    virtual void start_spinner(const std::string& message) = 0;
    virtual void finish_spinner() = 0;
    virtual void set_length(std::uint64_t length) = 0;
    virtual void advance(std::uint64_t delta) = 0;
    virtual void set_message(const std::string& message) = 0;
    virtual void finish(const std::string& message) = 0;
    virtual void clear() = 0;
};

class SilentProgress final : public Progress {
public:
    void start_spinner(const std::string&) override {}
    void finish_spinner() override {}
    void set_length(std::uint64_t) override {}
    void advance(std::uint64_t) override {}
    void set_message(const std::string&) override {}
    void finish(const std::string&) override {}
    void clear() override {}
};

// A bar on standard error when it is a terminal, silent otherwise.
std::unique_ptr<Progress> make_terminal_progress();

}  // namespace corvel
