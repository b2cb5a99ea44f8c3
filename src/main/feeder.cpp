#include "main/feeder.h"

#include <cstdio>
#include <cstdlib>
#include <variant>

#include "base/console.h"
#include "main/library_init.h"
#include "pipeline/formats.h"

namespace corvel {

namespace {

// The last message a worker sends for a work item.
bool ends_work_item(const WorkerMessage& message) {
    if (const auto* batch = std::get_if<PstBatchMessage>(&message)) return batch->final;
    return !std::holds_alternative<ProgressMessage>(message);
}

}  // namespace

void Feeder::send_files() {
    while (may_start() && in_flight_ - ended_unhandled_ < window() && next_file_ < files_.size()) {
        shared_.counters.queued_tasks.fetch_add(1);
        roots_.hold(files_[next_file_]);
        if (!shared_.work.send(files_[next_file_])) {
            // Only the driver closes the queue, after the last file.
            shared_.counters.queued_tasks.fetch_sub(1);
            print_err("Failed to send task to workers");
            std::fflush(nullptr);
            std::_Exit(1);
        }
        ++next_file_;
        ++in_flight_;
    }
}

bool Feeder::send_child(WorkItem item) {
    // The first child of its kind opens its reader's libraries, here on the
    // driver, before any worker can reach one. What must not race is a
    // library's set-up with its own first use, and no worker holds a file
    // of this kind yet; what it shares with libraries already in use (GLib's
    // type registry and zone cache, under libgsf and GMime) takes its own
    // locks. Digests were set up at start, so this cannot fail as a whole:
    // a library that cannot be opened fails the files that need it.
    prepare_readers(native_libraries(item.extension));
    shared_.counters.queued_tasks.fetch_add(1);
    const WorkItem held = item;
    roots_.hold(held);
    if (!shared_.work.send(std::move(item))) {
        shared_.counters.queued_tasks.fetch_sub(1);
        roots_.settle(held, false);
        return false;
    }
    ++in_flight_;
    return true;
}

std::optional<WorkerMessage> Feeder::next(std::chrono::milliseconds wait) {
    if (workers_ > 1) take_arrived();
    if (arrived_.empty()) {
        std::optional<WorkerMessage> message = shared_.results.receive_for(wait);
        if (!message || workers_ == 1) return message;
        if (ends_work_item(*message)) ++ended_unhandled_;
        arrived_.push_back(std::move(*message));
        take_arrived();
    }
    WorkerMessage message = std::move(arrived_.front());
    arrived_.pop_front();
    return message;
}

void Feeder::take_arrived() {
    while (auto message = shared_.results.try_receive()) {
        if (ends_work_item(*message)) ++ended_unhandled_;
        arrived_.push_back(std::move(*message));
    }
    send_files();
}

void Feeder::feed_before_writing(const ParsedMessage& m) {
    for (const ItemRecord& record : m.records) {
        if (!record.raw_attachments.empty()) return;
    }
    if (in_flight_ > 0) --in_flight_;
    send_files();
    fed_early_ = true;
}

void Feeder::ended() {
    if (ended_unhandled_ > 0) --ended_unhandled_;
    if (fed_early_) {
        fed_early_ = false;
    } else {
        if (in_flight_ > 0) --in_flight_;
        send_files();
    }
}

}  // namespace corvel
