// What the driver tells the progress display. The drawing lives in its own
// class; tests and runs without a display use the silent one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "main/config.h"

namespace corvel {

class Progress {
public:
    virtual ~Progress() = default;
    virtual void start_spinner(const std::string& message) = 0;
    virtual void finish_spinner() = 0;
    // Work items (files at every depth); the display measures top-level
    // files and their bytes instead, which are known from the start.
    virtual void set_length(std::uint64_t length) = 0;
    virtual void advance(std::uint64_t delta) = 0;
    virtual void set_message(const std::string& message) = 0;
    virtual void finish(const std::string& message) = 0;
    virtual void clear() = 0;

    // The top-level files of the run and their total size.
    virtual void start_run(std::uint64_t /*files*/, std::uint64_t /*bytes*/) {}
    // A top-level file, with everything inside it, is done (read or failed).
    virtual void file_done(std::uint64_t /*bytes*/) {}
    // Items written so far, and files failed.
    virtual void set_counts(std::uint64_t /*items*/, std::uint64_t /*failed*/) {}
    // Bytes of top-level files still being read that count as done already
    // (the share of a mailbox whose messages are read).
    virtual void set_partial(std::uint64_t /*bytes*/) {}
    // Rows shown under the progress line (the files being read), asked for
    // at each redraw or periodic line.
    virtual void set_detail(std::function<std::string()> /*rows*/) {}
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

// The counts one progress line shows.
struct ProgressState {
    std::uint64_t files_done = 0, files_total = 0;
    std::uint64_t bytes_done = 0, bytes_total = 0;
    std::uint64_t items = 0, failed = 0;
    double seconds = 0;  // since the run started
};

// "412/3,003 files 13% | 36,205 items | 2 failed | 12.3 MB/s | ETA 00:02:10",
// the parts that fit in `width` columns, the least needed dropped first.
std::string progress_line(const ProgressState& s, std::size_t width);
// Seconds left at the average byte rate so far; nothing until a byte is done.
std::optional<std::uint64_t> eta_seconds(const ProgressState& s);

// By the mode: a live bar on standard error when it is a terminal (or with
// `always`); otherwise, in `automatic` mode, a plain line on standard error
// every `every_secs` seconds; nothing with `never` or `quiet`.
std::unique_ptr<Progress> make_terminal_progress(ProgressMode mode = ProgressMode::automatic,
                                                 std::uint64_t every_secs = 30, bool quiet = false);

}  // namespace corvel
