// The worker side of a run: detached threads that take work items from the
// work queue, route each by the format table (archive expansion, a mailbox
// thread, or a timed parse) and send exactly one terminal message per item
// back to the driver. Workers never write output.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/channel.h"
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
};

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
    bool runtime_stats = false;
};

// How many top-level files the driver keeps in flight. With several
// workers, two per worker: a worker that finishes finds its next file
// already queued instead of waiting while the driver writes its result and
// sends another; the tree is still never queued all at once. A single
// worker gets one, so that each file's attachments and archive entries
// still run right after it and a one-worker run keeps its exact order.
std::uint64_t feeding_window(std::uint64_t workers);

// One worker thread's loop: runs until the work queue is closed. After an
// interrupt, a top-level file not yet started is handed back unstarted.
void worker_loop(std::shared_ptr<WorkerShared> shared);

}  // namespace corvel
