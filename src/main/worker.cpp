#include "main/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "base/paths.h"
#include "base/posix_file.h"
#include "base/unicode.h"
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

// The worker's parse thread, kept from one timed parse to the next (a
// thread per file costs more than many small parses). The worker hands it
// one work item and waits up to the timeout; a parse that overruns keeps
// the thread, which the worker then leaves behind (it ends by itself when
// the parse returns, its result dropped) and replaces for the next file.
class ParseRunner {
public:
    // Starts the thread; nullptr when it cannot be started.
    static std::unique_ptr<ParseRunner> start(const std::shared_ptr<WorkerShared>& shared,
                                              std::string& error) {
        auto runner = std::unique_ptr<ParseRunner>(new ParseRunner());
        try {
            std::thread([state = runner->state_, shared] { run(*state, *shared); }).detach();
        } catch (const std::system_error& e) {
            error = e.what();
            return nullptr;
        }
        return runner;
    }

    ~ParseRunner() {
        {
            std::lock_guard lock(state_->mutex);
            state_->leave = true;
        }
        state_->cv.notify_all();
    }

    // The parse's result; nullopt when it threw or did not end in time.
    // After a timeout the runner must not be used again.
    std::optional<ParseResult> parse(const WorkItem& item, std::chrono::milliseconds wait) {
        std::unique_lock lock(state_->mutex);
        state_->job = item;
        state_->finished = false;
        state_->cv.notify_all();
        state_->cv.wait_for(lock, wait, [&] { return state_->finished; });
        if (!state_->finished) return std::nullopt;
        return std::exchange(state_->result, std::nullopt);
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<WorkItem> job;
        std::optional<ParseResult> result;
        bool finished = false;
        bool leave = false;
    };

    ParseRunner() = default;

    static void run(State& state, const WorkerShared& shared) {
        for (;;) {
            std::optional<WorkItem> job;
            {
                std::unique_lock lock(state.mutex);
                state.cv.wait(lock, [&] { return state.job.has_value() || state.leave; });
                if (!state.job) return;
                job = std::exchange(state.job, std::nullopt);
            }
            std::optional<ParseResult> result;
            try {
                result = shared.parse(*job, shared.parse_context);
            } catch (...) {
            }
            {
                std::lock_guard lock(state.mutex);
                state.result = std::move(result);
                state.finished = true;
                if (state.leave) return;
            }
            state.cv.notify_all();
        }
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

ParseResult timed_parse(const std::shared_ptr<WorkerShared>& shared,
                        std::unique_ptr<ParseRunner>& runner, const WorkItem& item) {
    if (!shared->parse_timeout_enabled) {
        return guarded_parse(shared->parse, item, shared->parse_context);
    }
    if (!runner) {
        std::string error;
        runner = ParseRunner::start(shared, error);
        if (!runner) return make_error(fmt::format("parse thread spawn failed: {}", error));
    }
    // Waits longer than a few decades are waits without end; clamping keeps
    // the clock arithmetic from overflowing.
    const auto wait = std::chrono::milliseconds(
        std::min<std::uint64_t>(shared->parse_timeout_ms, 1'000'000'000'000ULL));
    std::optional<ParseResult> result = runner->parse(item, wait);
    if (result) return std::move(*result);
    // Still parsing, or the parse threw: either way the next file gets a
    // fresh thread.
    runner.reset();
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
    static const MailboxResume fresh;
    const auto resume = shared->mailbox_resume.find(item.id);
    run_mailbox_thread(item, row.stream, shared->results, counters,
                       resume == shared->mailbox_resume.end() ? fresh : resume->second);
}

void run_document(const std::shared_ptr<WorkerShared>& shared, std::unique_ptr<ParseRunner>& runner,
                  WorkItem item, bool legacy) {
    RunCounters& c = shared->counters;
    if (legacy) c.office_total.fetch_add(1);
    ParseResult result = timed_parse(shared, runner, item);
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

void handle_file(const std::shared_ptr<WorkerShared>& shared, std::unique_ptr<ParseRunner>& runner,
                 WorkItem item) {
    if (item.kind == WorkItemKind::Archive) {
        shared->results.send(expand_archive(item, shared->archive_settings));
        return;
    }
    // Libraries open files by name and some read an unreadable one as
    // empty: a file that cannot be opened or read fails here, the same way
    // for every format.
    if (auto readable = check_readable(item.path); !readable) {
        shared->results.send(FailedMessage{std::move(item), readable.error()});
        return;
    }
    const FormatRow* row = find_format(item.extension);
    if (row != nullptr && row->route == FormatRoute::Mailbox) {
        run_mailbox(shared, item, *row);
        return;
    }
    // Everything else, including an extension without a row, goes through
    // the parser, which names what it cannot read.
    run_document(shared, runner, std::move(item), row != nullptr && row->legacy_office);
}

// For the tests of crash containment: a native fault when a file of the
// given name is taken.
void fault_hook(const WorkItem& item) {
    static const char* const name = [] {
        const char* text = std::getenv("CORVEL_TEST_FAULT_AT_FILE");
        return text != nullptr && *text != '\0' ? text : nullptr;
    }();
    if (name != nullptr && item.path.filename() == name) ::raise(SIGSEGV);
}

}  // namespace

void worker_loop(std::shared_ptr<WorkerShared> shared) {
    std::unique_ptr<ParseRunner> runner;
    WorkingMark mark;
    while (auto item = shared->work.receive()) {
        shared->counters.queued_tasks.fetch_sub(1);
        shared->counters.active_tasks.fetch_add(1);
        const std::string shown = display_path(item->path);
        shared->in_progress->add(shown);
        mark.working(item->id);
        fault_hook(*item);
        try {
            handle_file(shared, runner, *item);
        } catch (...) {
            shared->results.send(FailedMessage{
                *item,
                fmt::format("worker error: {}", describe_exception(std::current_exception()))});
        }
        mark.idle();
        shared->in_progress->remove(shown);
        shared->counters.active_tasks.fetch_sub(1);
    }
}

}  // namespace corvel
