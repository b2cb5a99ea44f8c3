#include "main/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/console.h"
#include "base/paths.h"
#include "base/posix_file.h"
#include "base/process.h"
#include "base/unicode.h"
#include "main/dedupe_key.h"
#include "main/mailbox.h"
#include "main/supervisor.h"
#include "pipeline/formats.h"

namespace corvel {

namespace {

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

}  // namespace

// Watches the timed parses of every worker. A worker parses on its own
// thread: handing each file to a separate parse thread and waiting for it
// costs two thread wake-ups per file. When a parse overruns, the watch
// reports the file as timed out in the worker's place and starts a new
// worker; the overrunning thread, once its parse returns, drops the result
// and ends.
class ParseWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Waits longer than a few decades are waits without end; clamping keeps
    // the clock arithmetic from overflowing.
    explicit ParseWatch(std::uint64_t timeout_ms)
        : timeout_(std::min<std::uint64_t>(timeout_ms, 1'000'000'000'000ULL)),
          timeout_ms_(timeout_ms) {}

    struct Ticket {
        std::uint64_t id;
        Clock::time_point deadline;
    };

    // Registers a parse of `item`, which must stay alive until `end`.
    Ticket begin(const WorkItem& item, bool legacy) {
        std::lock_guard lock(mutex_);
        const Clock::time_point deadline = Clock::now() + timeout_;
        active_.emplace(++last_, Entry{deadline, &item, legacy});
        return {last_, deadline};
    }

    // False when the parse was reported as timed out: its result is
    // dropped and its thread ends.
    bool end(std::uint64_t ticket, RunCounters& counters) {
        std::lock_guard lock(mutex_);
        if (active_.erase(ticket) != 0) return true;
        counters.stuck_parses.fetch_sub(1);
        return false;
    }

    // The watchdog: every parse has the same timeout, so parses begun later
    // end later, and the earliest deadline is always that of the oldest
    // parse. A new parse never has to wake the watchdog.
    void run(const std::shared_ptr<WorkerShared>& shared) {
        std::unique_lock lock(mutex_);
        while (!stopped_) {
            const Clock::time_point wake =
                active_.empty() ? Clock::now() + timeout_ : active_.begin()->second.deadline;
            wake_.wait_until(lock, wake);
            std::vector<std::pair<WorkItem, bool>> overrun;
            const Clock::time_point now = Clock::now();
            while (!active_.empty() && active_.begin()->second.deadline <= now) {
                overrun.emplace_back(*active_.begin()->second.item, active_.begin()->second.legacy);
                active_.erase(active_.begin());
                // Counted under the lock, before its thread can see it gone.
                shared->counters.stuck_parses.fetch_add(1);
            }
            if (overrun.empty()) continue;
            lock.unlock();
            for (auto& [item, legacy] : overrun) timed_out(shared, std::move(item), legacy);
            lock.lock();
        }
    }

    // Once every file has ended: no parse is left to watch.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
    }

private:
    struct Entry {
        Clock::time_point deadline;
        const WorkItem* item;
        bool legacy;
    };

    // Ends the file as its worker would have, and replaces the worker.
    void timed_out(const std::shared_ptr<WorkerShared>& shared, WorkItem item, bool legacy) {
        RunCounters& c = shared->counters;
        if (legacy) c.office_failed.fetch_add(1);
        const std::string shown = display_path(item.path);
        shared->results.send(FailedMessage{
            std::move(item),
            make_error(ErrorKind::timeout, fmt::format("parse timeout after {}ms", timeout_ms_))});
        shared->in_progress->remove(shown);
        c.active_tasks.fetch_sub(1);
        try {
            std::thread(worker_loop, shared).detach();
        } catch (const std::system_error& e) {
            print_err(fmt::format("Failed to start a worker in place of a timed-out parse: {}",
                                  e.what()));
        }
    }

    std::mutex mutex_;
    // Notified only to stop: see run().
    std::condition_variable wake_;
    bool stopped_ = false;
    std::map<std::uint64_t, Entry> active_;
    std::uint64_t last_ = 0;
    const std::chrono::milliseconds timeout_;
    const std::uint64_t timeout_ms_;
};

namespace {

void run_mailbox(const std::shared_ptr<WorkerShared>& shared, const WorkItem& item,
                 const FormatRow& row) {
    RunCounters& c = shared->counters;
    PstRuntimeCounters counters;
    if (shared->runtime_stats) {
        if (row.libpff) c.libpff_started.fetch_add(1);
        counters.libpff_failed = &c.libpff_failed;
        counters.pst_items = &c.pst_items;
    }
    static const MailboxResume fresh;
    const auto resume = shared->mailbox_resume.find(progress_key(item));
    run_mailbox_thread(item, row.stream, shared->results, counters,
                       resume == shared->mailbox_resume.end() ? fresh : resume->second,
                       shared->parse_context.max_item_text_bytes);
}

// For the tests of stuck parses: a parse of a file whose name starts with
// the given text never ends. Only test builds have it.
void hang_hook([[maybe_unused]] const WorkItem& item) {
#ifdef CORVEL_TEST_HOOKS
    static const char* const prefix = [] {
        const char* text = std::getenv("CORVEL_TEST_HANG_AT_FILE");
        return text != nullptr && *text != '\0' ? text : nullptr;
    }();
    if (prefix == nullptr || !path_text(item.path.filename()).starts_with(prefix)) return;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
#endif
}

// False when the parse overran and was reported by the watch: the worker
// thread then ends.
bool run_document(const std::shared_ptr<WorkerShared>& shared, WorkItem item, bool legacy) {
    RunCounters& c = shared->counters;
    if (legacy) c.office_total.fetch_add(1);
    std::optional<ParseWatch::Ticket> ticket;
    // Programs the parse starts (the OCR tools) end at its deadline too.
    std::optional<DeadlineScope> deadline;
    if (shared->parse_watch) {
        ticket = shared->parse_watch->begin(item, legacy);
        deadline.emplace(ticket->deadline);
    }
    hang_hook(item);
    ParseResult result = guarded_parse(shared->parse, item, shared->parse_context);
    if (ticket && !shared->parse_watch->end(ticket->id, c)) return false;
    if (!result) {
        if (legacy) c.office_failed.fetch_add(1);
        shared->results.send(FailedMessage{std::move(item), result.failure()});
        return true;
    }
    if (legacy) {
        const bool any_text = std::any_of(result->begin(), result->end(),
                                          [](const ItemRecord& r) { return !is_blank(r.body); });
        (any_text ? c.office_ok : c.office_failed).fetch_add(1);
    }
    annotate_records(item, *result);
    shared->results.send(ParsedMessage{std::move(item), std::move(result).value()});
    return true;
}

// False when the worker thread must end (see run_document).
bool handle_file(const std::shared_ptr<WorkerShared>& shared, WorkItem item) {
    if (item.kind == WorkItemKind::Archive) {
        shared->results.send(expand_archive(item, shared->archive_settings));
        return true;
    }
    // Libraries open files by name and some read an unreadable one as
    // empty: a file that cannot be opened or read fails here, the same way
    // for every format.
    if (auto readable = check_readable(item.path); !readable) {
        shared->results.send(FailedMessage{std::move(item), readable.failure()});
        return true;
    }
    const FormatRow* row = find_format(item.extension);
    if (row != nullptr && row->route == FormatRoute::Mailbox) {
        run_mailbox(shared, item, *row);
        return true;
    }
    // Everything else, including an extension without a row, goes through
    // the parser, which names what it cannot read.
    return run_document(shared, std::move(item), row != nullptr && row->legacy_office);
}

// For the tests of crash containment: a native fault when a file of the
// given name is taken. Only test builds have it, so no setting can make a
// production run fault.
void fault_hook([[maybe_unused]] const WorkItem& item) {
#ifdef CORVEL_TEST_HOOKS
    static const char* const name = [] {
        const char* text = std::getenv("CORVEL_TEST_FAULT_AT_FILE");
        return text != nullptr && *text != '\0' ? text : nullptr;
    }();
    if (name != nullptr && item.path.filename() == name) ::raise(SIGSEGV);
#endif
}

}  // namespace

void worker_loop(std::shared_ptr<WorkerShared> shared) {
    WorkingMark mark;
    while (auto item = shared->work.receive()) {
        shared->counters.queued_tasks.fetch_sub(1);
        shared->counters.active_tasks.fetch_add(1);
        const std::string shown = display_path(item->path);
        shared->in_progress->add(shown);
        mark.working(progress_key(*item));
        fault_hook(*item);
        try {
            // A parse that overran was ended by the watch, which started
            // another worker in this one's place.
            if (!handle_file(shared, *item)) return;
        } catch (...) {
            shared->results.send(FailedMessage{
                *item, make_error(fmt::format("worker error: {}",
                                              describe_exception(std::current_exception())))});
        }
        mark.idle();
        shared->in_progress->remove(shown);
        shared->counters.active_tasks.fetch_sub(1);
    }
}

void start_parse_watch(const std::shared_ptr<WorkerShared>& shared) {
    if (!shared->parse_timeout_enabled) return;
    shared->parse_watch = std::make_shared<ParseWatch>(shared->parse_timeout_ms);
    std::thread([shared, watch = shared->parse_watch] { watch->run(shared); }).detach();
}

void stop_parse_watch(const std::shared_ptr<WorkerShared>& shared) {
    if (shared->parse_watch) shared->parse_watch->stop();
}

std::shared_ptr<WorkerShared> make_worker_shared(const RunConfig& config, ReaderFn parse) {
    auto shared = std::make_shared<WorkerShared>();
    shared->parse = parse;
    shared->parse_context.ocr_enabled = config.ocr_enabled;
    shared->parse_context.ocr_auto = config.ocr_auto;
    shared->parse_context.ocr_lang = config.ocr_lang;
    shared->parse_context.ocr_max_pages = config.ocr_max_pages;
    shared->parse_context.ocr_cache = shared->ocr_cache.get();
    shared->parse_context.max_text_bytes = config.max_text_bytes;
    shared->parse_context.max_item_text_bytes = config.max_item_text_bytes;
    shared->archive_settings.max_text_bytes = config.max_text_bytes;
    shared->archive_settings.include_patterns = config.include_patterns;
    shared->archive_settings.exclude_patterns = config.exclude_patterns;
    shared->archive_settings.max_expanded_bytes = config.max_expanded_bytes;
    shared->archive_settings.max_entries = config.max_archive_entries;
    shared->archive_settings.timeout_ms =
        config.parse_timeout_enabled ? config.parse_timeout_ms : 0;
    shared->parse_timeout_ms = config.parse_timeout_ms;
    shared->parse_timeout_enabled = config.parse_timeout_enabled;
    shared->runtime_stats = config.runtime_stats;
    return shared;
}

bool start_workers(const std::shared_ptr<WorkerShared>& shared, std::uint64_t count) {
    try {
        start_parse_watch(shared);
    } catch (const std::system_error& e) {
        print_err(fmt::format("Failed to start worker threads: {}", e.what()));
        return false;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        try {
            std::thread(worker_loop, shared).detach();
        } catch (const std::system_error& e) {
            if (i == 0) {
                print_err(fmt::format("Failed to start worker threads: {}", e.what()));
                return false;
            }
            break;
        }
    }
    return true;
}

}  // namespace corvel
