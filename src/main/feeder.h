// Feeds the workers and collects what they send back. Top-level files go
// out in discovery order within a small window, so the work queue stays
// bounded however large the tree; the children of a container go out as
// soon as it is read, so they keep their place right after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "main/root_tracker.h"
#include "main/run_outputs.h"
#include "main/worker.h"
#include "pipeline/work_item.h"

namespace corvel {

class Feeder {
public:
    Feeder(WorkerShared& shared, RootTracker& roots, const FailureAccount& account,
           std::uint64_t workers)
        : shared_(shared), roots_(roots), account_(account), workers_(workers) {}

    // A top-level file to send, in the order they are added.
    void add(WorkItem item) { files_.push_back(std::move(item)); }
    std::uint64_t files() const { return files_.size(); }
    std::uint64_t files_not_sent() const { return files_.size() - next_file_; }
    std::uint64_t in_flight() const { return in_flight_; }
    // The top-level files not sent, in discovery order.
    template <class Visit>
    void for_each_unsent(Visit&& visit) const {
        for (std::size_t i = next_file_; i < files_.size(); ++i) visit(files_[i]);
    }

    // No new top-level file is started after this (an interrupt, a full
    // disk); the children of files already started still go out.
    void stop() { stopped_ = true; }
    // Something is in flight, waiting to be handled, or still to send.
    bool busy() const {
        return in_flight_ > 0 || !arrived_.empty() || (may_start() && next_file_ < files_.size());
    }

    // Sends top-level files until the window is full.
    void send_files();
    // False when the work queue is closed.
    bool send_child(WorkItem item);

    // The next result to handle, waiting up to `wait` for one.
    std::optional<WorkerMessage> next(std::chrono::milliseconds wait);
    // With several workers, the results that have arrived are taken off the
    // result queue at once, and the files they end leave the window before
    // the driver writes them: writing a mailbox batch or a message with
    // attachments takes milliseconds, and the workers, done with their
    // files, would wait for it. Results are still handled one at a time, in
    // arrival order. (One worker keeps discovery order, so it is fed only as
    // each result is handled.)
    void take_arrived();
    // With one worker: sends the next file before a result without children
    // is written, so the worker parses while the driver writes; a result
    // with children feeds afterwards, once they are queued.
    void feed_before_writing(const ParsedMessage& m);
    // A work item's last message was handled.
    void ended();

private:
    bool may_start() const { return !stopped_ && !account_.out_of_space(); }
    // Work items in flight below which another top-level file is sent. One
    // worker takes the files in discovery order, each file's children right
    // after it. Several workers get two each, so that a worker finishing a
    // file finds the next one waiting rather than waiting for the driver,
    // busy writing another worker's result; still a bounded queue.
    std::uint64_t window() const { return workers_ > 1 ? 2 * workers_ : workers_; }

    WorkerShared& shared_;
    RootTracker& roots_;
    const FailureAccount& account_;
    const std::uint64_t workers_;
    std::vector<WorkItem> files_;
    std::size_t next_file_ = 0;
    std::uint64_t in_flight_ = 0;
    std::deque<WorkerMessage> arrived_;
    // Results taken off the queue whose work items ended but are not yet
    // handled: they no longer count against the window.
    std::uint64_t ended_unhandled_ = 0;
    bool fed_early_ = false;
    bool stopped_ = false;
};

}  // namespace corvel
