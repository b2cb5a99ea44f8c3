#include "main/driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/paths.h"
#include "elastic/indexer.h"
#include "main/discovery.h"
#include "main/duplicates.h"
#include "main/feeder.h"
#include "main/file_states.h"
#include "main/index_account.h"
#include "main/indexing.h"
#include "main/interrupt.h"
#include "main/item_writer.h"
#include "main/output_claims.h"
#include "main/root_tracker.h"
#include "main/run_outputs.h"
#include "main/run_report.h"
#include "main/supervisor.h"
#include "main/worker.h"
#include "output/item_document.h"
#include "pipeline/archive.h"
#include "pipeline/fan_out.h"

namespace corvel {

namespace fs = std::filesystem;

namespace {

// After a request to stop, how long the index may still take what it has.
constexpr std::chrono::seconds kIndexGrace{5};

std::uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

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
          index_(roots_, account_) {
        limits_.max_attachment_bytes = config.max_attachment_bytes;
        limits_.max_recursion_depth = config.max_recursion_depth;
        limits_.include_patterns = config.include_patterns;
        limits_.exclude_patterns = config.exclude_patterns;
    }

    int run();
    // Set when the run ended with nothing left to resume.
    bool settled = false;

private:
    void discover();
    void handle(WorkerMessage message);
    void on_parsed(ParsedMessage& m);
    void on_batch(PstBatchMessage& m);
    void on_archive(ArchiveExpandedMessage& m);
    void on_failed(FailedMessage& m);
    void write_items(const WorkItem& work, std::vector<ItemRecord>& records,
                     std::uint64_t first_ordinal);
    // Registers the container directory for its children and sends them.
    void queue_children(std::vector<WorkItem>& children, TempDir dir,
                        std::uint64_t& traversal_counter, std::string_view failure);
    void release(const WorkItem& item);
    void terminal(bool advance_bar);
    // Looks at the interrupt requests between messages; a second one ends
    // the process here, with every written line whole.
    void check_interrupt();
    // Takes the outcomes the indexer handed back.
    void settle_index();
    // Once the last file is written: lets the indexer send what it holds,
    // minding interrupts, and settles every document.
    void wait_for_index();
    std::uint64_t not_processed() const {
        return feeder_.files_not_sent() + stopped_mailboxes_ + index_.unfinished_files();
    }
    RunCounters& counters() { return shared_->counters; }
    // "in/mail.zip/a.docx (3 items, 0.41 s)" for the log.
    std::string log_subject(const WorkItem& item, std::uint64_t items) {
        return fmt::format("{} ({} items, {:.2f} s)", item.origin, items,
                           roots_.seconds_since_sent(item.id));
    }
    bool logs_parsed(const WorkItem& item) const {
        return config_.verbose() || (config_.log_level >= LogLevel::info && item.depth() == 0);
    }

    const RunConfig& config_;
    std::shared_ptr<WorkerShared> shared_;
    Progress& progress_;
    FailureAccount account_;
    ResumeState resume_;
    RunOutputs outputs_;
    ItemWriter writer_;
    RootTracker roots_;
    Feeder feeder_;
    std::optional<Indexer> indexer_;
    IndexAccount index_;

    std::uint64_t discovered_bytes_ = 0;
    std::uint64_t left_out_by_patterns_ = 0;
    std::uint64_t resumed_skipped_ = 0;
    // After the first interrupt no new top-level file is started; the
    // children of files already started still run, so every file is either
    // finished or untouched (a mailbox stops between batches).
    bool stopping_ = false;
    std::uint64_t stopped_mailboxes_ = 0;
    // Parses stuck past the timeout hold threads only the end of the
    // process frees: after a few, no new file is started and the
    // supervisor starts the ingest afresh, resuming without the files that
    // timed out.
    void check_stuck_parses();
    bool recycling_ = false;
    std::vector<CrashedFile> timed_out_;

    // Declared before the registry: it outlives it, and deletes what the
    // registry hands it before the run ends.
    DirRemover remover_;
    TempDirRegistry registry_{&remover_};
    OutputClaims claims_;
    SeenContent seen_;
    FanOutLimits limits_;
    FanOutCounters traversal_;
    std::uint64_t attachment_tasks_ = 0, zip_child_tasks_ = 0, skipped_expanded_limit_ = 0;
    // Work items read (wholly or in part) by this run.
    std::uint64_t files_read_ = 0;
    std::optional<DuplicateCounts> duplicates_;
    // The run's account, last on screen and in --summary-json.
    int report_end(int status, double seconds);
    std::chrono::steady_clock::time_point started_;
};

void Driver::discover() {
    discover_files(
        config_, outputs_.root(),
        [&](FoundFile&& found) {
            WorkItem item =
                make_top_level_item(found.path, found.rel_text, outputs_.root(), found.extension);
            if (config_.shard && !in_shard(item.id, *config_.shard)) return;
            claims_.claim(item);
            if (resume_.finished_roots.count(item.id) != 0 ||
                resume_.crashed_ids.count(item.id) != 0) {
                ++resumed_skipped_;
                return;
            }
            const std::uint64_t size = file_size_or_zero(item.path);
            discovered_bytes_ += size;
            roots_.add_root(item.id, size);
            feeder_.add(std::move(item));
        },
        [&](const FoundFile&, NotTaken why) {
            if (why == NotTaken::by_pattern) ++left_out_by_patterns_;
        });
}

void Driver::release(const WorkItem& item) {
    if (item.container_key) registry_.release(*item.container_key, config_.verbose());
}

void Driver::write_items(const WorkItem& work, std::vector<ItemRecord>& records,
                         std::uint64_t first_ordinal) {
    std::uint64_t ordinal = first_ordinal;
    for (ItemRecord& record : records) {
        // A mailbox batch or a message with many attachments takes a while
        // to write: keep the workers fed meanwhile.
        if (config_.workers > 1) feeder_.take_arrived();
        const std::optional<ItemLineage> lineage = writer_.item(work, record, ordinal);
        // What could not be written is done again by a resumed run, the
        // mailbox batch being written included.
        if (account_.spoiled(work.root_id)) roots_.spoil(work);
        if (lineage && !record.raw_attachments.empty()) {
            // The attachments' items go below the item's own folder.
            FanOut out = fan_out_attachments(work, lineage->item_id, lineage->lineage_path,
                                             item_directory(work.output_dir, record, ordinal),
                                             record.raw_attachments, limits_, seen_, traversal_);
            for (const SkippedChild& skipped : out.skipped) {
                writer_.skipped(skipped.item, skipped.reason);
            }
            for (const std::string& line : out.errors) {
                account_.part_failed(work, line,
                                     out.no_space ? ErrorKind::no_space : ErrorKind::io);
            }
            if (!out.errors.empty()) roots_.spoil(work);
            // Without children `out.dir` (if any) is deleted here.
            if (!out.children.empty()) {
                queue_children(out.children, std::move(*out.dir), attachment_tasks_,
                               "Failed to enqueue attachment task");
            }
        }
        ++ordinal;
    }
    progress_.set_counts(writer_.items_written(), account_.failures().size());
}

void Driver::queue_children(std::vector<WorkItem>& children, TempDir dir,
                            std::uint64_t& traversal_counter, std::string_view failure) {
    const std::uint64_t key = registry_.next_key();
    const std::uint64_t count = children.size();
    registry_.register_dir(key, count, std::move(dir));
    counters().total_targets.fetch_add(count);
    progress_.set_length(counters().total_targets.load());
    traversal_counter += count;
    for (WorkItem& child : children) {
        child.container_key = key;
        claims_.claim(child);
        if (resume_.crashed_ids.count(child.id) != 0) {
            registry_.release(key, config_.verbose());
            continue;
        }
        if (!feeder_.send_child(std::move(child))) {
            print_err(fmt::format("{}: sending on a closed channel", failure));
            registry_.release(key, config_.verbose());
            break;
        }
    }
}

void Driver::on_parsed(ParsedMessage& m) {
    if (logs_parsed(m.item)) print_err("Parsed: " + log_subject(m.item, m.records.size()));
    counters().bytes_processed.fetch_add(file_size_or_zero(m.item.path));
    ++files_read_;
    writer_.source(m.item, records_state(m.records));
    write_items(m.item, m.records, 1);
    release(m.item);
}

void Driver::on_batch(PstBatchMessage& m) {
    if (config_.verbose() && !m.records.empty()) {
        print_err(fmt::format("PST batch: {} ({} items, offset={})", m.item.origin,
                              m.records.size(), m.offset));
    }
    if (m.final && logs_parsed(m.item)) {
        print_err("Parsed: " + log_subject(m.item, m.offset + m.records.size()));
    }
    // The batch at offset 0 carries the source line; for an empty mailbox
    // that is the final batch itself.
    if (m.offset == 0) writer_.source(m.item, kStateParsed);
    if (!m.records.empty()) roots_.begin_batch(m.item.id, {m.offset + m.records.size(), m.walked});
    write_items(m.item, m.records, m.offset + 1);
    roots_.end_batch();
    if (!m.records.empty()) {
        counters().total_targets.fetch_add(m.records.size());
        progress_.set_length(counters().total_targets.load());
        progress_.advance(m.records.size());
        const std::string name = path_text(m.item.path.filename());
        if (m.messages > 0) {
            const std::uint64_t walked = std::min(m.walked, m.messages);
            progress_.set_message(
                fmt::format("{}: {}/{} messages", name, grouped(walked), grouped(m.messages)));
            roots_.mailbox_walked(m.item.id, walked, m.messages);
        } else {
            progress_.set_message(
                fmt::format("{}: {} messages", name, grouped(m.offset + m.records.size())));
        }
    }
    if (m.final) {
        ++files_read_;
        progress_.set_message("");
        counters().bytes_processed.fetch_add(file_size_or_zero(m.item.path));
        release(m.item);
    }
}

void Driver::on_archive(ArchiveExpandedMessage& m) {
    const WorkItem& archive = m.item;
    for (const std::string& note : m.notes) {
        print_err(fmt::format("{}: {}", display_path(archive.path), note));
    }
    writer_.container_notes(archive, m.notes);
    const double secs = roots_.seconds_since_sent(archive.id);
    if (config_.verbose()) {
        print_err(fmt::format("Unzipped: {} ({} queued files, {:.2f} s)", archive.origin,
                              m.children.size(), secs));
    }
    ++files_read_;
    writer_.container(archive, archive_format_name(archive.path));
    counters().bytes_processed.fetch_add(file_size_or_zero(archive.path));

    FanOut kept = select_archive_children(std::move(m.children), std::move(m.dir), limits_, seen_,
                                          traversal_);
    for (const SkippedChild& skipped : kept.skipped) writer_.skipped(skipped.item, skipped.reason);
    for (const std::string& line : kept.errors) print_err(line);
    if (!kept.children.empty()) {
        queue_children(kept.children, std::move(*kept.dir), zip_child_tasks_,
                       "Failed to enqueue extracted task");
    } else {
        if (config_.verbose()) {
            print_err(fmt::format("Cleaned temp dir for {} (no enqueueable supported files)",
                                  archive.origin));
        }
        remover_.remove(std::move(*kept.dir));
    }
    release(archive);
}

void Driver::on_failed(FailedMessage& m) {
    if (m.error.kind == ErrorKind::timeout) {
        timed_out_.push_back({m.item.id, display_path(m.item.path), m.error.message, {}});
    }
    if (m.error.kind == ErrorKind::interrupted) {
        ++stopped_mailboxes_;
    } else {
        if (m.item.kind == WorkItemKind::Archive && m.error.kind == ErrorKind::limit) {
            ++skipped_expanded_limit_;
        }
        writer_.failed(m.item, m.error);
        // Not the file's fault: a full disk or a failed read or write. A
        // resumed run tries it again, and whatever holds it.
        if (m.error.kind == ErrorKind::no_space || m.error.kind == ErrorKind::io) {
            roots_.spoil(m.item);
        }
    }
    release(m.item);
}

void Driver::terminal(bool advance_bar) {
    feeder_.ended();
    counters().completed_tasks.fetch_add(1);
    if (advance_bar) progress_.advance(1);
    progress_.set_counts(writer_.items_written(), account_.failures().size());
}

void Driver::handle(WorkerMessage message) {
    note_progress();
    std::visit(
        [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, ProgressMessage>) {
                progress_.set_message(m.text);
            } else if constexpr (std::is_same_v<T, ParsedMessage>) {
                if (config_.workers == 1) feeder_.feed_before_writing(m);
                on_parsed(m);
                terminal(true);
                roots_.settle(m.item, true);
            } else if constexpr (std::is_same_v<T, PstBatchMessage>) {
                on_batch(m);
                if (m.final) {
                    terminal(false);
                    roots_.settle(m.item, true);
                    roots_.mailbox_ended(m.item);
                }
            } else if constexpr (std::is_same_v<T, ArchiveExpandedMessage>) {
                on_archive(m);
                terminal(true);
                roots_.settle(m.item, true);
            } else if constexpr (std::is_same_v<T, FailedMessage>) {
                on_failed(m);
                terminal(true);
                // A failed file is tried again by a resumed run; so is a
                // mailbox an interrupt stopped half-way.
                roots_.settle(
                    m.item, m.item.id != m.item.root_id && m.error.kind != ErrorKind::interrupted);
                if (m.item.kind == WorkItemKind::File) roots_.mailbox_ended(m.item);
            }
        },
        message);
}

void Driver::settle_index() {
    if (!indexer_) return;
    for (const IndexOutcome& outcome : indexer_->take_outcomes()) index_.settle(outcome);
}

void Driver::wait_for_index() {
    indexer_->close();
    while (!indexer_->wait_for(std::chrono::milliseconds(100))) {
        settle_index();
        check_interrupt();
    }
    settle_index();
    // After the journal's last line: a resumed run cuts these off with the
    // other lines of the files it redoes.
    index_.write_exceptions(outputs_);
}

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
    // Documents already queued get a short while; the run does not wait on
    // a slow or silent index for long.
    if (indexer_) indexer_->stop_after(kIndexGrace);
    if (requests < 2) return;
    // Files still in flight are not finished either.
    progress_.clear();
    outputs_.flush(account_);
    print_err(fmt::format("Interrupted: {} files not processed; run again with --resume to finish",
                          not_processed() + feeder_.in_flight()));
    std::fflush(nullptr);
    std::_Exit(130);
}

int Driver::run() {
    // The input first: a mistyped input path leaves no output directory.
    std::error_code ec;
    const fs::file_status input_status = fs::symlink_status(config_.input_dir, ec);
    if (ec || input_status.type() == fs::file_type::not_found) {
        print_err(fmt::format("Source directory does not exist: {}", config_.input_dir));
        return 3;
    }
    // One directory for both would have every run read the last one's
    // results as input.
    switch (output_place(config_.input_dir, config_.output_dir)) {
        case OutputPlace::same:
            print_err(fmt::format(
                "The output directory is the input directory ({}): choose another output "
                "directory",
                config_.input_dir));
            return 3;
        case OutputPlace::inside_input:
            print_err(
                fmt::format("Note: the output directory {} is inside the input; its files "
                            "are left out of the run",
                            display_path(config_.output_dir)));
            break;
        case OutputPlace::apart:
            break;
    }
    progress_.start_spinner("Ingestion started");
    if (!outputs_.open(config_, *shared_, account_, resume_)) {
        progress_.clear();
        return 4;
    }
    if (config_.elastic) {
        if (auto failure = elastic_preflight(config_.elastic->url, config_.elastic->index,
                                             http_limits(*config_.elastic))) {
            progress_.clear();
            print_err(fmt::format("Elasticsearch preflight check failed: {}", *failure));
            return 3;
        }
    }

    claims_ = OutputClaims(outputs_.root());
    discover();
    check_interrupt();
    if (feeder_.files() == 0 && resumed_skipped_ == 0) {
        progress_.clear();
        print_nothing_found(config_, left_out_by_patterns_);
        outputs_.flush(account_);
        settled = true;
        return 0;
    }

    progress_.finish_spinner();
    if (!config_.quiet) print_start_line(config_, feeder_.files(), discovered_bytes_);
    if (config_.verbose()) print_settings(config_);
    progress_.start_run(feeder_.files(), discovered_bytes_);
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

    if (config_.elastic) {
        indexer_.emplace(elastic_settings(*config_.elastic, config_.verbose()));
        // A full queue holds the driver back; interrupts are still heard.
        writer_.set_indexer(&*indexer_, &index_, [this] {
            check_interrupt();
            return false;
        });
    }

    feeder_.send_files();
    while (feeder_.busy()) {
        // A short wait keeps interrupt requests noticed while parses run.
        std::optional<WorkerMessage> message = feeder_.next(std::chrono::milliseconds(100));
        check_interrupt();
        settle_index();
        if (!message) continue;
        handle(std::move(*message));
        check_interrupt();
        check_stuck_parses();
    }

    shared_->work.close();
    stop_parse_watch(shared_);
    bar->detach();
    // Once every item is written the copies of each key are known; the
    // index still takes the marked documents.
    if (!stopping_ && !recycling_ && !account_.out_of_space()) {
        duplicates_ = mark_duplicates(config_, outputs_, account_, indexer_ ? &*indexer_ : nullptr);
    }
    // The index's answers are part of each file's outcome: they come before
    // the summary, which counts the files the index refused as failed.
    if (indexer_) wait_for_index();
    if (recycling_ && !stopping_) {
        progress_.clear();
        outputs_.flush(account_);
        if (indexer_) indexer_->finish();
        record_given_up(outputs_.root(), timed_out_);
        return kRecycleStatus;
    }
    const double seconds = std::max(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count(), 0.001);
    print_summary(
        config_,
        RunTotals{account_.failures(), writer_.per_type(), traversal_, attachment_tasks_,
                  zip_child_tasks_, skipped_expanded_limit_, counters(), seconds, stopping_},
        progress_);
    outputs_.flush(account_);
    if (indexer_) indexer_->finish();
    settled = !stopping_ && !account_.out_of_space();
    int status = account_.clean() ? 0 : 1;
    if (stopping_) {
        status = report_end(130, seconds);
        print_err(
            fmt::format("Interrupted: {} files not processed; run again with --resume to finish",
                        not_processed()));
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
    files.read = files_read_;
    files.partial = writer_.partial_documents();
    files.failed = account_.failures().size();
    files.skipped =
        traversal_.skipped_depth + traversal_.skipped_attachment_size + left_out_by_patterns_;
    files.not_processed = not_processed();
    files.earlier = resumed_skipped_;
    files.items = writer_.items_written();
    files.bytes = counters().bytes_processed.load();
    files.seconds = seconds;
    files.reported = count_lines(outputs_.root() / "exceptions.jsonl");
    if (duplicates_) files.duplicates = std::pair{duplicates_->duplicates, duplicates_->keys};
    if (!config_.quiet || status != 0) print_account(config_, files);
    if (!config_.summary_json.empty() &&
        !write_summary_json(config_.summary_json, config_, files, writer_.per_type(), status)) {
        return status == 0 ? 1 : status;
    }
    return status;
}

}  // namespace

int run(const RunConfig& config, const DriverHooks& hooks) {
    std::shared_ptr<WorkerShared> shared = make_worker_shared(config, hooks.parse);
    std::unique_ptr<Progress> own_progress;
    Progress* progress = hooks.progress;
    if (!progress) {
        // With --stats the statistics block comes at its own interval.
        own_progress = make_terminal_progress(
            config.progress,
            config.stats_enabled ? std::max<std::uint64_t>(config.stats_interval_secs, 1)
                                 : config.progress_every_secs,
            config.quiet);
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
    if (settled) remove_empty_bookkeeping(config.output_dir);
    return status;
}

}  // namespace corvel
