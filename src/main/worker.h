// The worker side of a run: detached threads that take work items from the
// work queue, route each by the format table (archive expansion, a mailbox
// thread, or a timed parse) and send exactly one terminal message per item
// back to the driver. Workers never write output.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/channel.h"
#include "main/config.h"
#include "main/mailbox.h"
#include "main/statistics.h"
#include "ocr/ocr.h"
#include "pipeline/archive.h"
#include "pipeline/dispatch.h"
#include "pipeline/worker_message.h"

namespace corvel {

struct RunCounters {
    std::atomic<std::uint64_t> queued_tasks{0};
    std::atomic<std::uint64_t> active_tasks{0};
    std::atomic<std::uint64_t> completed_tasks{0};
    std::atomic<std::uint64_t> failed_tasks{0};
    std::atomic<std::uint64_t> bytes_processed{0};
    std::atomic<std::uint64_t> total_targets{0};
    std::atomic<std::uint64_t> libpff_started{0};
    std::atomic<std::uint64_t> libpff_failed{0};
    std::atomic<std::uint64_t> pst_items{0};
    std::atomic<std::uint64_t> office_total{0};
    std::atomic<std::uint64_t> office_ok{0};
    std::atomic<std::uint64_t> office_failed{0};
    // Parses past the timeout whose threads have not come back yet: each
    // holds a thread (and whatever it was doing) until the process ends.
    std::atomic<std::uint64_t> stuck_parses{0};
};

class ParseWatch;

// Everything the detached workers share with the driver. Held through a
// shared_ptr so that workers still blocked at exit never see freed memory.
struct WorkerShared {
    Channel<WorkItem> work;
    Channel<WorkerMessage> results;
    std::shared_ptr<RunCounters> counters_ptr = std::make_shared<RunCounters>();
    RunCounters& counters = *counters_ptr;
    std::shared_ptr<ActiveFiles> in_progress = std::make_shared<ActiveFiles>();
    // Recognised texts of the whole run, shared by every worker.
    std::shared_ptr<OcrCache> ocr_cache = std::make_shared<OcrCache>();
    ParseContext parse_context;
    ReaderFn parse = &parse_file;
    ArchiveSettings archive_settings;
    std::uint64_t parse_timeout_ms = 900000;
    bool parse_timeout_enabled = true;
    // Set by start_parse_watch when parses are timed.
    std::shared_ptr<ParseWatch> parse_watch;
    bool runtime_stats = false;
    // Set by the driver before any worker starts, then only read: where
    // the mailboxes an earlier attempt began carry on, by work item id.
    std::unordered_map<std::string, MailboxResume> mailbox_resume;
};

// The workers' shared state for a run of `config`, reading with `parse`.
std::shared_ptr<WorkerShared> make_worker_shared(const RunConfig& config, ReaderFn parse);

// Starts the parse watch and `count` detached workers. Prints why and
// returns false when not even one could start; with fewer than asked for,
// the run goes on with those.
bool start_workers(const std::shared_ptr<WorkerShared>& shared, std::uint64_t count);

// One worker thread's loop: runs until the work queue is closed, or until
// one of its parses overruns the timeout (another worker then replaces it).
void worker_loop(std::shared_ptr<WorkerShared> shared);

// Starts the thread that ends timed-out parses, before the workers start;
// nothing when parses are not timed. Throws std::system_error when the
// thread cannot be started.
void start_parse_watch(const std::shared_ptr<WorkerShared>& shared);
// Ends that thread once every file has ended.
void stop_parse_watch(const std::shared_ptr<WorkerShared>& shared);

}  // namespace corvel
