#include "main/driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/console.h"
#include "main/duplicates.h"
#include "main/indexing.h"
#include "main/intake.h"
#include "main/interrupt.h"
#include "main/library_init.h"
#include "main/result_handler.h"
#include "main/run_identity.h"
#include "main/run_index.h"
#include "main/run_outputs.h"
#include "main/run_report.h"
#include "main/supervisor.h"
#include "main/worker.h"

namespace corvel {

namespace {

// The driver thread: feeds the workers and hands each result to the
// writers, in arrival order.
class Driver {
public:
    Driver(const RunConfig& config, std::shared_ptr<WorkerShared> shared, Progress& progress)
        : config_(config),
          shared_(std::move(shared)),
          progress_(progress),
          account_(shared_->counters),
          writer_(config, outputs_, account_, resume_.written_ids),
          roots_(outputs_, progress, config.log_level >= LogLevel::info),
          feeder_(*shared_, roots_, account_, config.workers),
          index_(roots_, account_),
          results_(ResultContext{config, shared_->counters, progress, account_, resume_, writer_,
                                 roots_, feeder_, claims_}),
          intake_(config, outputs_, resume_, writer_, roots_, feeder_, claims_) {}

    int run();
    // Set when the run ended with nothing left to resume.
    bool settled = false;

private:
    // Looks at the interrupt requests between messages; a second one ends
    // the process here, with every written line whole.
    void check_interrupt();
    std::uint64_t not_processed() const {
        return feeder_.files_not_sent() + results_.stopped_mailboxes().size() +
               index_.account().unfinished_files();
    }
    std::string interrupted_line(std::uint64_t files) const {
        return interrupted_run_line(files, index_.account().unacknowledged_duplicates().size());
    }
    RunCounters& counters() { return shared_->counters; }

    const RunConfig& config_;
    std::shared_ptr<WorkerShared> shared_;
    Progress& progress_;
    FailureAccount account_;
    ResumeState resume_;
    RunOutputs outputs_;
    ItemWriter writer_;
    RootTracker roots_;
    Feeder feeder_;
    RunIndex index_;
    OutputClaims claims_;
    ResultHandler results_;
    Intake intake_;

    // After the first interrupt no new top-level file is started; the
    // children of files already started still run, so every file is either
    // finished or untouched (a mailbox stops between batches).
    bool stopping_ = false;
    // Parses stuck past the timeout hold threads only the end of the
    // process frees: after a few, no new file is started and the
    // supervisor starts the ingest afresh, resuming without the files that
    // timed out.
    void check_stuck_parses();
    bool recycling_ = false;
    std::optional<DuplicateCounts> duplicates_;
    // The run's account, last on screen and in --summary-json.
    int report_end(int status, double seconds);
    std::chrono::steady_clock::time_point started_;
};

void Driver::check_stuck_parses() {
    constexpr std::uint64_t kStuckBeforeRestart = 3;
    const std::uint64_t stuck = counters().stuck_parses.load();
    if (recycling_ || stuck < kStuckBeforeRestart || !supervised()) return;
    recycling_ = true;
    feeder_.stop();
    print_err(fmt::format(
        "{} parses stuck past the timeout: finishing the files in progress, then restarting",
        stuck));
}

void Driver::check_interrupt() {
    const unsigned requests = interrupt_count();
    if (requests == 0) return;
    stopping_ = true;
    feeder_.stop();
    index_.stop_soon();
    if (requests < 2) return;
    // Files still in flight are not finished either.
    progress_.clear();
    outputs_.flush(account_);
    print_err(interrupted_line(not_processed() + feeder_.in_flight()));
    std::fflush(nullptr);
    std::_Exit(130);
}

int Driver::run() {
    if (int refused = check_places(config_)) return refused;
    progress_.start_spinner("Ingestion started");
    if (!outputs_.open(config_, *shared_, account_, resume_)) {
        progress_.clear();
        return 4;
    }
    if (auto refusal = index_refusal(config_)) {
        progress_.clear();
        print_err(*refusal);
        return 3;
    }

    claims_ = OutputClaims(outputs_.root());
    intake_.discover();
    check_interrupt();
    // First on screen: which share of the tree this run is, and whence.
    auto shard_line = [this] {
        if (config_.shard && !config_.quiet)
            print_shard_line(config_, intake_.own_share(), intake_.other_shards());
    };
    if (feeder_.files() == 0 && intake_.finished_earlier() == 0) {
        progress_.clear();
        shard_line();
        // A share left empty by the plan is no empty tree.
        if (intake_.other_shards().files == 0) {
            print_nothing_found(config_, intake_.left_out_by_patterns());
        }
        outputs_.put_in_order(account_);
        settled = true;
        // An unreadable directory may be why nothing was found.
        return account_.clean() ? 0 : 1;
    }
    // Only now, with files to read and before the first worker exists.
    prepare_readers(intake_.native_libraries());

    progress_.finish_spinner();
    shard_line();
    if (!config_.quiet) print_start_line(config_, feeder_.files(), intake_.queued_bytes());
    if (config_.verbose()) print_settings(config_);
    progress_.start_run(feeder_.files(), intake_.queued_bytes());
    progress_.set_length(feeder_.files());
    counters().total_targets.store(feeder_.files());

    started_ = std::chrono::steady_clock::now();
    if (!start_workers(shared_, config_.workers)) return 1;

    auto bar = std::make_shared<SharedBar>(&progress_);
    if (config_.stats_enabled) {
        // The files being read, under the progress line; the counts are the
        // line's own, so there is one "done" and one ETA on screen.
        progress_.set_detail(active_files_detail(shared_, config_.runtime_stats));
    }

    // A full queue holds the driver back; interrupts are still heard.
    index_.start(config_, writer_, [this] { check_interrupt(); });

    feeder_.send_files();
    while (feeder_.busy()) {
        // A short wait keeps interrupt requests noticed while parses run.
        std::optional<WorkerMessage> message = feeder_.next(std::chrono::milliseconds(100));
        check_interrupt();
        index_.settle();
        if (!message) continue;
        results_.handle(std::move(*message));
        check_interrupt();
        check_stuck_parses();
    }

    shared_->work.close();
    stop_parse_watch(shared_);
    bar->detach();
    // Once every item is written the copies of each key are known; the
    // index still takes the marked documents.
    if (!stopping_ && !recycling_ && !account_.out_of_space()) {
        duplicates_ = mark_duplicates(config_, outputs_, account_,
                                      index_.for_duplicates([this] { check_interrupt(); }));
    }
    // The index's answers are part of each file's outcome: they come before
    // the summary, which counts the files the index refused as failed.
    index_.wait(outputs_, [this] { check_interrupt(); });
    // Only what the index did not take stays listed for the next run.
    if (duplicates_ && duplicates_->resent) index_.keep_unacknowledged(outputs_, account_);
    if (recycling_ && !stopping_) {
        progress_.clear();
        outputs_.flush(account_);
        index_.finish();
        record_given_up(outputs_.root(), results_.timed_out());
        return kRecycleStatus;
    }
    const double seconds = std::max(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count(), 0.001);
    print_summary(config_,
                  RunTotals{account_.failures(), writer_.per_type(), results_.traversal(),
                            results_.attachment_tasks(), results_.zip_child_tasks(),
                            results_.skipped_expanded_limit(), counters(), seconds, stopping_},
                  progress_);
    outputs_.flush(account_);
    index_.finish();
    settled = !stopping_ && !account_.out_of_space();
    if (settled) outputs_.put_in_order(account_);
    int status = account_.clean() ? 0 : 1;
    if (stopping_) {
        // After the journal's last line, where a resumed run cuts them off.
        for (const WorkItem& mailbox : results_.stopped_mailboxes()) {
            writer_.interrupted(mailbox, true);
        }
        feeder_.for_each_unsent([this](const WorkItem& item) { writer_.interrupted(item); });
        outputs_.flush(account_);
        status = report_end(130, seconds);
        print_err(interrupted_line(not_processed()));
        return status;
    }
    status = report_end(status, seconds);
    if (account_.out_of_space()) {
        print_err(fmt::format(
            "Out of disk space: {} files not processed; free space and run again with --resume",
            not_processed()));
    }
    return status;
}

int Driver::report_end(int status, double seconds) {
    FileAccount files;
    files.read = results_.files_read();
    files.partial = writer_.partial_documents();
    files.failed = account_.failures().size();
    files.skipped = results_.traversal().skipped_depth +
                    results_.traversal().skipped_attachment_size + intake_.left_out_by_patterns() +
                    intake_.unsupported();
    files.not_processed = not_processed();
    files.earlier = intake_.finished_earlier();
    files.items = writer_.items_written();
    files.bytes = counters().bytes_processed.load();
    files.seconds = seconds;
    files.reported = count_lines(outputs_.root() / "exceptions.jsonl");
    if (duplicates_) files.duplicates = std::pair{duplicates_->duplicates, duplicates_->keys};
    return report_account(config_, files, writer_.per_type(), status);
}

}  // namespace

int run(const RunConfig& config, const DriverHooks& hooks) {
    std::shared_ptr<WorkerShared> shared = make_worker_shared(config, hooks.parse);
    std::unique_ptr<Progress> own_progress;
    Progress* progress = hooks.progress;
    if (!progress) {
        own_progress = make_run_progress(config);
        progress = own_progress.get();
    }
    int status;
    bool settled;
    {
        // Ended first: its scratch folders are deleted and its files closed.
        Driver driver(config, shared, *progress);
        status = driver.run();
        settled = driver.settled;
    }
    if (settled) remove_settled_bookkeeping(config.output_dir);
    return status;
}

}  // namespace corvel
