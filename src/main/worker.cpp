#include "main/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "base/paths.h"
#include "base/unicode.h"
#include "main/interrupt.h"
#include "main/mailbox.h"
#include "pipeline/formats.h"

namespace corvel {

namespace {

// One timed parse: the parse thread leaves its result here; a result that
// arrives after the worker stopped waiting is simply dropped with the slot.
struct ParseSlot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<ParseResult> result;
    bool finished = false;

    void finish(std::optional<ParseResult> value) {
        {
            std::lock_guard lock(mutex);
            result = std::move(value);
            finished = true;
        }
        cv.notify_all();
    }
};

std::string describe_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

ParseResult guarded_parse(ReaderFn parse, const WorkItem& item, const ParseContext& context) {
    try {
        return parse(item, context);
    } catch (...) {
        return make_error(fmt::format("parser ended abnormally: {}",
                                      describe_exception(std::current_exception())));
    }
}

ParseResult timed_parse(const std::shared_ptr<WorkerShared>& shared, const WorkItem& item) {
    if (!shared->parse_timeout_enabled) {
        return guarded_parse(shared->parse, item, shared->parse_context);
    }

    auto slot = std::make_shared<ParseSlot>();
    try {
        std::thread([slot, item, shared] {
            try {
                slot->finish(shared->parse(item, shared->parse_context));
            } catch (...) {
                slot->finish(std::nullopt);
            }
        }).detach();
    } catch (const std::system_error& e) {
        return make_error(fmt::format("parse thread spawn failed: {}", e.what()));
    }

    // Waits longer than a few decades are waits without end; clamping keeps
    // the clock arithmetic from overflowing.
    const auto wait = std::chrono::milliseconds(
        std::min<std::uint64_t>(shared->parse_timeout_ms, 1'000'000'000'000ULL));
    std::unique_lock lock(slot->mutex);
    slot->cv.wait_for(lock, wait, [&] { return slot->finished; });
    if (slot->finished && slot->result) return std::move(*slot->result);
    return make_error(fmt::format("parse timeout after {}ms", shared->parse_timeout_ms));
}

void run_mailbox(const std::shared_ptr<WorkerShared>& shared, const WorkItem& item,
                 const FormatRow& row) {
    RunCounters& c = shared->counters;
    PstRuntimeCounters counters;
    if (shared->runtime_stats) {
        if (row.libpff) c.libpff_started.fetch_add(1);
        counters.libpff_failed = &c.libpff_failed;
        counters.pst_items = &c.pst_items;
    }
    run_mailbox_thread(item, row.stream, shared->results, counters);
}

void run_document(const std::shared_ptr<WorkerShared>& shared, WorkItem item, bool legacy) {
    RunCounters& c = shared->counters;
    if (legacy) c.office_total.fetch_add(1);
    ParseResult result = timed_parse(shared, item);
    if (!result) {
        if (legacy) c.office_failed.fetch_add(1);
        shared->results.send(FailedMessage{std::move(item), result.error()});
        return;
    }
    if (legacy) {
        const bool any_text = std::any_of(result->begin(), result->end(),
                                          [](const ItemRecord& r) { return !is_blank(r.body); });
        (any_text ? c.office_ok : c.office_failed).fetch_add(1);
    }
    shared->results.send(ParsedMessage{std::move(item), std::move(result).value()});
}

void handle_file(const std::shared_ptr<WorkerShared>& shared, WorkItem item) {
    if (item.kind == WorkItemKind::Archive) {
        shared->results.send(expand_archive(item, shared->archive_settings));
        return;
    }
    const FormatRow* row = find_format(item.extension);
    if (row != nullptr && row->route == FormatRoute::Mailbox) {
        run_mailbox(shared, item, *row);
        return;
    }
    // Everything else, including an extension without a row, goes through
    // the parser, which names what it cannot read.
    run_document(shared, std::move(item), row != nullptr && row->legacy_office);
}

}  // namespace

std::uint64_t feeding_window(std::uint64_t workers) { return workers > 1 ? 2 * workers : workers; }

void worker_loop(std::shared_ptr<WorkerShared> shared) {
    while (auto item = shared->work.receive()) {
        shared->counters.queued_tasks.fetch_sub(1);
        if (item->id == item->root_id && interrupt_count() > 0) {
            shared->results.send(FailedMessage{*item, std::string(kStoppedByInterrupt)});
            continue;
        }
        shared->counters.active_tasks.fetch_add(1);
        const std::string shown = display_path(item->path);
        shared->in_progress->add(shown);
        try {
            handle_file(shared, *item);
        } catch (...) {
            shared->results.send(FailedMessage{
                *item,
                fmt::format("worker error: {}", describe_exception(std::current_exception()))});
        }
        shared->in_progress->remove(shown);
        shared->counters.active_tasks.fetch_sub(1);
    }
}

}  // namespace corvel
