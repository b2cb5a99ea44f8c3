/*
 * Shows live run statistics as the progress bar's message. ActiveFiles keeps a mutex-guarded list
 * of paths in progress. A detached printer thread wakes at a fixed interval and copies the shared
 * RunCounters into a StatisticsSnapshot. It formats that snapshot with statistics_block, appends
 * the active-files list, and hands the text to the SharedBar. The thread ends once completed tasks
 * reach the target total.
 */
#include "main/statistics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "main/driver.h"

namespace corvel {

// Duplicates are kept: a path added twice needs two removes.
void ActiveFiles::add(std::string path) {
    std::lock_guard lock(mutex_);
    paths_.push_back(std::move(path));
}

void ActiveFiles::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = std::find(paths_.begin(), paths_.end(), path);
    if (it != paths_.end()) paths_.erase(it);
}

std::string ActiveFiles::text() const {
    std::lock_guard lock(mutex_);
    // An empty list still prints a line, so the block keeps its shape.
    if (paths_.empty()) return "active_files:\n  \u25b6 none";
    std::string out = "active_files:";
    for (const auto& p : paths_) out += "\n  \u25b6 " + p;
    return out;
}

// Rate is done per second, and the remaining count divided by it is rounded up. For example,
// done=50, total=150 and seconds=100 give 0.5/s and 200 s, shown as "00:03:20". With nothing done
// the rate is 0 and the ETA shows zeros.
std::string eta_text(std::uint64_t done, std::uint64_t total, double seconds) {
    const double rate = static_cast<double>(done) / seconds;
    std::uint64_t eta = 0;
    if (rate > 0) {
        // Guards the unsigned subtraction when done already exceeds total.
        const double remaining = total > done ? static_cast<double>(total - done) : 0.0;
        eta = static_cast<std::uint64_t>(std::ceil(remaining / rate));
    }
    return fmt::format("{:02}:{:02}:{:02}", eta / 3600, (eta / 60) % 60, eta % 60);
}

std::string statistics_block(const StatisticsSnapshot& s, bool runtime_stats) {
    const double bytes = static_cast<double>(s.bytes);
    // MB uses 1048576 bytes, while TB/day uses decimal 1e12.
    std::string block = fmt::format(
        "stats: done={}/{} failed={} active={}/{} q={} rate={:.2f}/s throughput={:.1f} MB/s "
        "({:.1f} "
        "TB/day) data={:.2f} MB eta={}\n",
        s.done, s.total, s.failed, s.active, s.workers, s.queued,
        static_cast<double>(s.done) / s.seconds, bytes / 1048576.0 / s.seconds,
        bytes / s.seconds * 86400.0 / 1e12, bytes / 1048576.0,
        eta_text(s.done, s.total, s.seconds));
    if (runtime_stats) {
        block += fmt::format("legacy_office: total={} ok={} failed={}\n", s.office_total,
                             s.office_ok, s.office_failed);
        block += fmt::format("runtime: libpff_started={} libpff_failed={} pst_items={}\n",
                             s.libpff_started, s.libpff_failed, s.pst_items);
    }
    return block;
}

void start_statistics_printer(std::uint64_t interval_secs,
                              std::shared_ptr<const RunCounters> counters,
                              std::shared_ptr<const ActiveFiles> active,
                              std::shared_ptr<SharedBar> bar, bool runtime_stats,
                              std::uint64_t workers, std::chrono::steady_clock::time_point start) {
    // A zero interval becomes 1 second, so the loop never spins without sleeping.
    const std::uint64_t interval = std::max<std::uint64_t>(interval_secs, 1);
    // The shared pointers are captured by value, keeping the counters, list and bar alive for the
    // detached thread.
    std::thread([=] {
        while (true) {
            std::this_thread::sleep_for(
                std::chrono::seconds(std::min<std::uint64_t>(interval, 1u << 30)));
            StatisticsSnapshot s;
            s.done = counters->completed_tasks.load();
            s.total = counters->total_targets.load();
            // Checked before the other counters are read, so the last message stays as the
            // previous tick left it.
            if (s.done >= s.total) return;
            s.failed = counters->failed_tasks.load();
            s.active = counters->active_tasks.load();
            s.queued = counters->queued_tasks.load();
            s.bytes = counters->bytes_processed.load();
            s.workers = workers;
            s.office_total = counters->office_total.load();
            s.office_ok = counters->office_ok.load();
            s.office_failed = counters->office_failed.load();
            s.libpff_started = counters->libpff_started.load();
            s.libpff_failed = counters->libpff_failed.load();
            s.pst_items = counters->pst_items.load();
            // The 1 ms floor keeps every rate division finite.
            s.seconds = std::max(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                0.001);
            bar->set_message(statistics_block(s, runtime_stats) + active->text());
        }
    }).detach();
}

}  // namespace corvel
