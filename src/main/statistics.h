// The list of files in progress and the periodic statistics block shown as
// the progress bar's message with --stats.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "main/progress.h"

namespace corvel {

struct RunCounters;

class ActiveFiles {
public:
    void add(std::string path);
    void remove(const std::string& path);  // the first equal entry
    std::string text() const;              // the "active_files:" block

private:
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
};

// The bar as the printer thread sees it: detached from the run when the run
// ends, so a printer still asleep never touches a finished display.
class SharedBar {
public:
    explicit SharedBar(Progress* bar) : bar_(bar) {}
    void set_message(const std::string& message) {
        std::lock_guard lock(mutex_);
        if (bar_) bar_->set_message(message);
    }
    void detach() {
        std::lock_guard lock(mutex_);
        bar_ = nullptr;
    }

private:
    std::mutex mutex_;
    Progress* bar_;
};

struct StatisticsSnapshot {
    std::uint64_t done = 0, total = 0, failed = 0, active = 0, workers = 0, queued = 0, bytes = 0;
    std::uint64_t office_total = 0, office_ok = 0, office_failed = 0;
    std::uint64_t libpff_started = 0, libpff_failed = 0, pst_items = 0;
    double seconds = 0.001;
};

// The block for one snapshot (without the active-files part).
std::string statistics_block(const StatisticsSnapshot& s, bool runtime_stats);
std::string eta_text(std::uint64_t done, std::uint64_t total, double seconds);

// Starts the detached printer; it ends by itself once done reaches total.
void start_statistics_printer(std::uint64_t interval_secs,
                              std::shared_ptr<const RunCounters> counters,
                              std::shared_ptr<const ActiveFiles> active,
                              std::shared_ptr<SharedBar> bar, bool runtime_stats,
                              std::uint64_t workers, std::chrono::steady_clock::time_point start);

}  // namespace corvel
