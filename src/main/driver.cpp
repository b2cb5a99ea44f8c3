#include "main/driver.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/console.h"
#include "base/paths.h"
#include "base/posix_file.h"
#include "base/walk.h"
#include "elastic/http_client.h"
#include "elastic/indexer.h"
#include "main/discovery.h"
#include "main/held_list.h"
#include "main/indexing.h"
#include "main/interrupt.h"
#include "main/mailbox_progress.h"
#include "main/output_claims.h"
#include "main/run_journal.h"
#include "main/statistics.h"
#include "main/supervisor.h"
#include "main/worker.h"
#include "output/exceptions_report.h"
#include "output/item_document.h"
#include "output/manifest.h"
#include "output/rag_export.h"
#include "pipeline/archive.h"
#include "pipeline/fan_out.h"
#include "pipeline/formats.h"

namespace corvel {

namespace fs = std::filesystem;

namespace {

std::uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

std::string file_name_text(const fs::path& path) { return path_text(path.filename()); }

// A run that ended with nothing left to resume leaves only what has
// something to say: an empty report, an empty list of held files and an
// empty scratch folder say nothing.
void remove_empty_bookkeeping(const fs::path& output_root) {
    for (const char* name : {kHeldFile, "exceptions.jsonl"}) {
        const fs::path file = output_root / name;
        std::error_code ec;
        if (fs::is_regular_file(file, ec) && fs::file_size(file, ec) == 0 && !ec) {
            fs::remove(file, ec);
        }
    }
    const fs::path temp = output_root / "temp";
    std::error_code ec;
    if (fs::is_directory(temp, ec) && fs::is_empty(temp, ec) && !ec) fs::remove(temp, ec);
}

// The last message a worker sends for a work item.
bool ends_work_item(const WorkerMessage& message) {
    if (const auto* batch = std::get_if<PstBatchMessage>(&message)) return batch->final;
    return !std::holds_alternative<ProgressMessage>(message);
}

// The driver thread's state and its handling of each message kind.
class Driver {
public:
    Driver(const RunConfig& config, std::shared_ptr<WorkerShared> shared, Progress& progress)
        : config_(config), shared_(std::move(shared)), progress_(progress) {
        limits_.max_attachment_bytes = config.max_attachment_bytes;
        limits_.max_recursion_depth = config.max_recursion_depth;
        limits_.include_patterns = config.include_patterns;
        limits_.exclude_patterns = config.exclude_patterns;
    }

    int run();

private:
    bool prepare_outputs();
    void discover();
    void send_discovery();
    // Work items in flight below which another top-level file is sent. One
    // worker takes the files in discovery order, each file's children right
    // after it. Several workers get two each, so that a worker finishing a
    // file finds the next one waiting rather than waiting for the driver,
    // busy writing another worker's result; still a bounded queue.
    std::uint64_t feed_window() const {
        return config_.workers > 1 ? 2 * config_.workers : config_.workers;
    }
    // With several workers, the results that have arrived are taken off the
    // result queue at once, and the files they end leave the feeding window
    // before the driver writes them: writing a mailbox batch or a message
    // with attachments takes milliseconds, and the workers, done with their
    // files, would wait for it. Results are still handled one at a time, in
    // arrival order. (One worker keeps discovery order, so it is fed only as
    // each result is handled.)
    void take_arrived();
    std::deque<WorkerMessage> arrived_;
    std::uint64_t ended_unhandled_ = 0;
    bool send_child(WorkItem item);
    void handle(WorkerMessage message);
    void on_parsed(ParsedMessage& m);
    void on_batch(PstBatchMessage& m);
    void on_archive(ArchiveExpandedMessage& m);
    void on_failed(FailedMessage& m);
    void write_source_record(const WorkItem& item);
    // A failed write of an output counts the file as failed; running out of
    // space also stops new files from being started.
    void write_failed(const WorkItem& item, const fs::path& target, const Error& error);
    // Scratch space lives in the output directory too: a worker that ran
    // out of it (unpacking an archive, rendering pages) means the same.
    void stop_if_out_of_space(const Error& error);
    void check_manifest_write(const WorkItem& item, const Status& written);
    void item_steps(const WorkItem& work, ItemRecord& record, std::uint64_t ordinal);
    void fan_out_attachments(const WorkItem& work, const std::string& item_id,
                             const std::vector<std::string>& lineage, std::uint64_t ordinal,
                             std::vector<RawAttachment>& attachments);
    // Registers the container directory for its children and sends them.
    void queue_children(std::vector<WorkItem>& children, TempDir dir,
                        std::uint64_t& traversal_counter, std::string_view failure);
    void release(const WorkItem& item);
    // Sends the next file before a result without children is written, so
    // the worker parses while the driver writes; a result with children
    // feeds afterwards, once they are queued, so they keep their place.
    void feed_before_writing(const ParsedMessage& m);
    void terminal(bool advance_bar);
    void summary();
    double elapsed_seconds() const;
    // Looks at the interrupt requests between messages; a second one ends
    // the process here, with every written line whole.
    void check_interrupt();
    std::uint64_t not_processed() const;
    void flush_outputs();
    // Counts a sent work item against its top-level file, and a terminal
    // one off again; a file whose tree is done goes into the journal.
    void hold_root(const WorkItem& item);
    void settle_root(const WorkItem& item, bool finished);

    const RunConfig& config_;
    std::shared_ptr<WorkerShared> shared_;
    Progress& progress_;
    RunCounters& counters() { return shared_->counters; }

    fs::path output_root_;
    std::optional<HierarchyManifest> manifest_;
    std::optional<ExceptionsReport> exceptions_;
    std::optional<BufferedWriter> rag_;
    // Absolute; files below it were unpacked by this run (random paths).
    fs::path temp_root_;
    std::optional<Indexer> indexer_;
    std::vector<WorkItem> discovered_;
    // Sizes of the top-level files: the progress display's measure.
    std::uint64_t discovered_bytes_ = 0;
    std::unordered_map<std::string, std::uint64_t> root_bytes_;
    std::uint64_t items_written_ = 0;
    // Top-level mailboxes being read, credited with the share of their
    // bytes their messages read so far stand for.
    std::unordered_map<std::string, std::uint64_t> mailbox_credit_;
    std::uint64_t partial_bytes_ = 0;
    std::uint64_t left_out_by_patterns_ = 0;
    // When each work item was sent, for the verbose log's times.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> sent_at_;
    // "in/mail.zip/a.docx (3 items, 0.41 s)" for the log.
    std::string log_subject(const WorkItem& item, std::uint64_t items);

public:
    // Set when the run ended with nothing left to resume.
    bool settled = false;

private:
    std::size_t next_discovery_ = 0;
    std::uint64_t in_flight_ = 0;
    bool fed_early_ = false;
    // Declared before the registry: it outlives it, and deletes what the
    // registry hands it before the run ends.
    DirRemover remover_;
    TempDirRegistry registry_{&remover_};
    OutputClaims claims_;
    SeenContent seen_;
    FanOutLimits limits_;
    FanOutCounters traversal_;
    std::map<std::string, std::uint64_t> per_type_;
    std::vector<std::pair<std::string, std::string>> failures_;
    bool write_errors_ = false;
    bool out_of_space_ = false;
    std::uint64_t attachment_tasks_ = 0, zip_child_tasks_ = 0, skipped_expanded_limit_ = 0;
    std::chrono::steady_clock::time_point started_;
    // After the first interrupt no new top-level file is started; the
    // children of files already started still run, so every file is either
    // finished or untouched (a mailbox stops between batches).
    bool stopping_ = false;
    std::uint64_t stopped_mailboxes_ = 0;
    std::optional<RunJournal> journal_;
    // From the journal of the run being resumed: top-level files to skip,
    // and the ids whose lines are already in the kept manifest.
    std::unordered_set<std::string> finished_roots_;
    std::unordered_set<std::string> resumed_ids_;
    std::uint64_t resumed_skipped_ = 0;
    std::unordered_map<std::string, std::uint64_t> open_roots_;
    std::unordered_set<std::string> unfinished_roots_;
    // The files in flight, kept on disk for the supervising process; and
    // the files that crashed an earlier attempt, never tried again.
    std::optional<HeldList> held_;
    std::unordered_set<std::string> crashed_ids_;
    // How far each mailbox is written, journalled as it moves.
    MailboxProgress mailbox_progress_;
    void journal_mark(const MailboxProgress::Mark& mark);
    // The exceptions report's size once flushed, for the journal; unknown when
    // there is none or it cannot be flushed.
    std::optional<std::uint64_t> exceptions_size();
    void mailbox_ended(const WorkItem& item);
};

std::string Driver::log_subject(const WorkItem& item, std::uint64_t items) {
    const auto sent = sent_at_.find(item.id);
    double secs = 0;
    if (sent != sent_at_.end()) {
        secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sent->second).count();
        sent_at_.erase(sent);
    }
    return fmt::format("{} ({} items, {:.2f} s)", item.origin, items, secs);
}

double Driver::elapsed_seconds() const {
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    return std::max(s, 0.001);
}

bool Driver::prepare_outputs() {
    output_root_ = config_.output_dir;
    ::setenv("CORVEL_TEMP_ROOT", (output_root_ / "temp").c_str(), 1);
    std::error_code ec;
    const fs::path journal_path = output_root_ / "run.journal";
    JournalState resumed;
    if (config_.resume) {
        resumed = read_run_journal(journal_path);
        finished_roots_ = std::move(resumed.finished_roots);
        // Container directories of the stopped run; nothing reads them now.
        for (fs::directory_iterator it(output_root_ / "temp", ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code rm_ec;
            fs::remove_all(it->path(), rm_ec);
        }
        ec.clear();
    }
    temp_root_ = fs::absolute(output_root_ / "temp", ec);
    if (config_.export_rag_jsonl) {
        fs::path dir = output_root_ / "exports";
        fs::create_directories(dir, ec);
        if (ec) {
            print_err(fmt::format("Failed to create export directory {}: {}", display_path(dir),
                                  ec.message()));
            return false;
        }
        fs::path file = dir / "chunks.rag.jsonl";
        auto writer = config_.resume ? BufferedWriter::reopen(file, resumed.export_bytes)
                                     : BufferedWriter::create(file);
        if (!writer) {
            print_err(fmt::format("Failed to create RAG export file {}: {}", display_path(file),
                                  writer.error()));
            return false;
        }
        rag_.emplace(std::move(writer).value());
    }
    fs::create_directories(output_root_, ec);
    if (ec) {
        print_err(fmt::format("Failed to create output directory {}: {}",
                              display_path(output_root_), ec.message()));
        return false;
    }
    fs::path manifest_path = output_root_ / "hierarchy.manifest.jsonl";
    auto manifest = config_.resume ? HierarchyManifest::reopen(
                                         manifest_path, resumed.manifest_bytes,
                                         [&](const std::string& id) { resumed_ids_.insert(id); })
                                   : HierarchyManifest::create(manifest_path);
    if (!manifest) {
        print_err(fmt::format("Failed to create hierarchy manifest {}: {}",
                              display_path(manifest_path), manifest.error()));
        return false;
    }
    manifest_.emplace(std::move(manifest).value());
    fs::path exceptions_path = output_root_ / "exceptions.jsonl";
    // A resumed run keeps the lines of the trees it will not redo.
    auto exceptions = config_.resume
                          ? ExceptionsReport::reopen(exceptions_path, resumed.exceptions_bytes)
                          : ExceptionsReport::create(exceptions_path);
    if (!exceptions) {
        print_err(fmt::format("Failed to create exceptions report {}: {}",
                              display_path(exceptions_path), exceptions.error()));
        return false;
    }
    exceptions_.emplace(std::move(exceptions).value());
    held_.emplace(output_root_ / kHeldFile);
    if (config_.resume) {
        for (CrashedFile& crashed : read_crashed_files(output_root_)) {
            if (crashed.message) {
                shared_->mailbox_resume[crashed.id].crashed.insert(*crashed.message);
            } else {
                crashed_ids_.insert(crashed.id);
            }
            failures_.emplace_back(std::move(crashed.path), std::move(crashed.error));
        }
        counters().failed_tasks.store(failures_.size());
        for (const auto& [id, mark] : resumed.mailboxes) {
            MailboxResume& resume = shared_->mailbox_resume[id];
            resume.items = mark.items;
            resume.walked = mark.walked;
        }
    }
    // Without a journal a stopped run could only start again from nothing.
    if (auto journal = RunJournal::open(journal_path, resumed.journal_bytes)) {
        journal_.emplace(std::move(journal).value());
    } else {
        print_err(fmt::format("Failed to open run journal {}: {}", display_path(journal_path),
                              journal.error()));
    }
    return true;
}

void Driver::discover() {
    discover_files(
        config_, output_root_,
        [&](FoundFile&& found) {
            WorkItem item =
                make_top_level_item(found.path, found.rel_text, output_root_, found.extension);
            if (config_.shard && !in_shard(item.id, *config_.shard)) return;
            claims_.claim(item);
            if (finished_roots_.count(item.id) != 0 || crashed_ids_.count(item.id) != 0) {
                ++resumed_skipped_;
                return;
            }
            const std::uint64_t size = file_size_or_zero(item.path);
            discovered_bytes_ += size;
            root_bytes_[item.id] = size;
            discovered_.push_back(std::move(item));
        },
        [&](const FoundFile&, NotTaken why) {
            if (why == NotTaken::by_pattern) ++left_out_by_patterns_;
        });
}

void Driver::send_discovery() {
    if (stopping_) return;
    while (!out_of_space_ && in_flight_ - ended_unhandled_ < feed_window() &&
           next_discovery_ < discovered_.size()) {
        counters().queued_tasks.fetch_add(1);
        // Held before it is sent: a worker may take it, and crash on it, at once.
        hold_root(discovered_[next_discovery_]);
        if (!shared_->work.send(discovered_[next_discovery_])) {
            counters().queued_tasks.fetch_sub(1);
            print_err("Failed to send task to workers");
            std::fflush(nullptr);
            std::_Exit(1);
        }
        ++next_discovery_;
        ++in_flight_;
    }
}

bool Driver::send_child(WorkItem item) {
    counters().queued_tasks.fetch_add(1);
    const WorkItem held = item;
    hold_root(held);
    if (!shared_->work.send(std::move(item))) {
        counters().queued_tasks.fetch_sub(1);
        settle_root(held, false);
        return false;
    }
    ++in_flight_;
    return true;
}

void Driver::hold_root(const WorkItem& item) {
    if (config_.log_level >= LogLevel::info) sent_at_[item.id] = std::chrono::steady_clock::now();
    mailbox_progress_.sent(item);
    ++open_roots_[item.root_id];
    held_->hold(item.id, display_path(item.path));
}

void Driver::settle_root(const WorkItem& item, bool finished) {
    for (const MailboxProgress::Mark& mark : mailbox_progress_.settled(item)) journal_mark(mark);
    held_->release(item.id);
    if (!finished) unfinished_roots_.insert(item.root_id);
    auto it = open_roots_.find(item.root_id);
    if (it == open_roots_.end() || --it->second > 0) return;
    open_roots_.erase(it);
    if (auto size = root_bytes_.find(item.root_id); size != root_bytes_.end()) {
        if (auto credit = mailbox_credit_.find(item.root_id); credit != mailbox_credit_.end()) {
            partial_bytes_ -= credit->second;
            mailbox_credit_.erase(credit);
            progress_.set_partial(partial_bytes_);
        }
        progress_.file_done(size->second);
        root_bytes_.erase(size);
    }
    if (unfinished_roots_.erase(item.root_id) != 0 || !journal_ || !manifest_) return;
    // The tree's lines must be on disk before the journal says so.
    auto manifest_bytes = manifest_->flushed_size();
    Result<std::uint64_t> export_bytes = std::uint64_t{0};
    if (rag_) export_bytes = rag_->flushed_size();
    if (!manifest_bytes || !export_bytes) return;
    (void)journal_->finished(item.root_id, *manifest_bytes, *export_bytes, exceptions_size());
}

std::optional<std::uint64_t> Driver::exceptions_size() {
    if (!exceptions_) return std::nullopt;
    auto flushed = exceptions_->flushed_size();
    if (!flushed) return std::nullopt;
    return *flushed;
}

void Driver::journal_mark(const MailboxProgress::Mark& mark) {
    if (!journal_ || !manifest_) return;
    // The items' lines must be on disk before the journal says so.
    auto manifest_bytes = manifest_->flushed_size();
    Result<std::uint64_t> export_bytes = std::uint64_t{0};
    if (rag_) export_bytes = rag_->flushed_size();
    if (!manifest_bytes || !export_bytes) return;
    (void)journal_->mailbox(mark.first, *manifest_bytes, *export_bytes, mark.second,
                            exceptions_size());
}

void Driver::mailbox_ended(const WorkItem& item) {
    mailbox_progress_.finished(item.id);
    // Once the mailbox is no longer held, its mark is not needed.
    forget_reading_mark(item.id);
}

void Driver::release(const WorkItem& item) {
    if (item.container_key) registry_.release(*item.container_key, config_.verbose());
}

void Driver::write_failed(const WorkItem& item, const fs::path& target, const Error& error) {
    const std::string shown = display_path(item.path);
    const std::string reason =
        fmt::format("write error {}: {}", display_path(target), error.message);
    print_err(fmt::format("Failed: {} => {}", shown, reason));
    write_errors_ = true;
    if (failures_.empty() || failures_.back().first != shown) {
        failures_.emplace_back(shown, reason);
        counters().failed_tasks.store(failures_.size());
    }
    stop_if_out_of_space(error);
}

void Driver::stop_if_out_of_space(const Error& error) {
    if (!out_of_space_ && error.kind == ErrorKind::no_space) {
        out_of_space_ = true;
        print_err("Out of disk space: no new files are started; finishing the files in progress");
    }
}

void Driver::check_manifest_write(const WorkItem& item, const Status& written) {
    if (!written) write_failed(item, output_root_ / "hierarchy.manifest.jsonl", written.failure());
}

void Driver::write_source_record(const WorkItem& item) {
    if (!manifest_) return;
    HierarchyRecord r;
    r.id = item.id;
    r.root_id = item.root_id;
    r.parent_id = item.container_parent_id;
    r.kind = "source_" + item.extension;
    r.name = file_name_text(item.path);
    r.source_path = display_path(item.path);
    r.relationship_type = item.relationship_type;
    r.depth = static_cast<std::uint32_t>(item.depth());
    r.status = "parsed";
    check_manifest_write(item, manifest_->write_hierarchy_record(r));
}

void Driver::item_steps(const WorkItem& work, ItemRecord& record, std::uint64_t ordinal) {
    // A mailbox batch or a message with many attachments takes a while to
    // write: keep the workers fed meanwhile.
    if (config_.workers > 1) take_arrived();
    ++per_type_[record.item_type];
    ++items_written_;
    std::optional<ItemDocument> document;
    if (!config_.no_local_output) {
        if (config_.resume) {
            // A stopped run may have written part of this folder; attachment
            // names avoid files already there, so start it afresh.
            std::error_code ec;
            fs::remove_all(item_directory(work.output_dir, record, ordinal), ec);
        }
        auto written = write_item_files(work.output_dir, record, ordinal);
        if (!written) {
            write_failed(work, work.output_dir, written.failure());
            return;
        }
        document.emplace(std::move(written).value());
    } else {
        document.emplace(build_item_document(record, attachment_infos_without_output(record)));
    }

    ItemLineage lineage = item_lineage(work, record.item_type, record.message_id, ordinal);
    stamp_lineage(*document, lineage.item_id, lineage.root_id, lineage.lineage_path,
                  lineage.container_parent_id, "derived_item");

    if (manifest_) {
        HierarchyRecord r;
        r.id = lineage.item_id;
        r.root_id = lineage.root_id;
        r.parent_id = work.id;
        r.kind = "item";
        r.name = item_node_name(record.subject, record.item_type, ordinal);
        r.source_path = display_path(work.path);
        r.relationship_type = "derived_item";
        r.depth = static_cast<std::uint32_t>(lineage.lineage_path.size() - 1);
        r.status = "parsed";
        check_manifest_write(work, manifest_->write_hierarchy_record(r));
    }
    // Documents whose text was read only in part (encrypted, damaged, not
    // recognised) are listed with the reasons their reader noted.
    if (config_.log_level >= LogLevel::warn && record.item_type == "document") {
        const std::vector<std::string> reasons = exception_reasons(record.notes);
        if (!reasons.empty()) {
            std::string text;
            for (const std::string& r : reasons) text += (text.empty() ? "" : "; ") + r;
            print_err(fmt::format("Read in part: {} => {}", work.origin, text));
        }
    }
    if (exceptions_ && record.item_type == "document") {
        if (auto st =
                exceptions_->write(lineage.item_id, display_path(work.path),
                                   "source_" + work.extension, exception_reasons(record.notes));
            !st) {
            write_failed(work, output_root_ / "exceptions.jsonl", st.failure());
        }
    }
    // A resumed run already holds this item's lines.
    if (rag_ && resumed_ids_.count(lineage.item_id) == 0) {
        if (auto st = export_item_chunks(*rag_, *document, temp_root_); !st) {
            write_failed(work, output_root_ / "exports" / "chunks.rag.jsonl", st.failure());
        }
    }
    if (indexer_) indexer_->submit(std::move(*document));
    fan_out_attachments(work, lineage.item_id, lineage.lineage_path, ordinal,
                        record.raw_attachments);
}

void Driver::fan_out_attachments(const WorkItem& work, const std::string& item_id,
                                 const std::vector<std::string>& lineage, std::uint64_t ordinal,
                                 std::vector<RawAttachment>& attachments) {
    if (attachments.empty()) return;
    FanOut out = corvel::fan_out_attachments(work, item_id, lineage, ordinal, attachments, limits_,
                                             seen_, traversal_);
    for (const std::string& line : out.errors) print_err(line);
    if (out.children.empty()) return;  // `out.dir` (if any) is deleted here
    queue_children(out.children, std::move(*out.dir), attachment_tasks_,
                   "Failed to enqueue attachment task");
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
        if (crashed_ids_.count(child.id) != 0) {
            registry_.release(key, config_.verbose());
            continue;
        }
        if (!send_child(std::move(child))) {
            print_err(fmt::format("{}: sending on a closed channel", failure));
            registry_.release(key, config_.verbose());
            break;
        }
    }
}

void Driver::on_parsed(ParsedMessage& m) {
    if (config_.verbose() || (config_.log_level >= LogLevel::info && m.item.depth() == 0)) {
        print_err("Parsed: " + log_subject(m.item, m.records.size()));
    }
    counters().bytes_processed.fetch_add(file_size_or_zero(m.item.path));
    write_source_record(m.item);
    std::uint64_t ordinal = 0;
    for (ItemRecord& record : m.records) item_steps(m.item, record, ++ordinal);
    release(m.item);
}

void Driver::on_batch(PstBatchMessage& m) {
    if (config_.verbose() && !m.records.empty()) {
        print_err(fmt::format("PST batch: {} ({} items, offset={})", m.item.origin,
                              m.records.size(), m.offset));
    }
    if (m.final &&
        (config_.verbose() || (config_.log_level >= LogLevel::info && m.item.depth() == 0))) {
        print_err("Parsed: " + log_subject(m.item, m.offset + m.records.size()));
    }
    // The batch at offset 0 carries the source line; for an empty mailbox
    // that is the final batch itself. Ids already written are skipped.
    if (m.offset == 0) write_source_record(m.item);
    if (!m.records.empty()) {
        mailbox_progress_.begin_batch(m.item.id, {m.offset + m.records.size(), m.walked});
    }
    std::uint64_t position = 0;
    for (ItemRecord& record : m.records) item_steps(m.item, record, m.offset + ++position);
    if (auto mark = mailbox_progress_.end_batch()) journal_mark(*mark);
    if (!m.records.empty()) {
        counters().total_targets.fetch_add(m.records.size());
        progress_.set_length(counters().total_targets.load());
        progress_.advance(m.records.size());
        progress_.set_counts(items_written_, failures_.size());
        if (m.messages > 0) {
            const std::uint64_t walked = std::min(m.walked, m.messages);
            progress_.set_message(fmt::format("{}: {}/{} messages", file_name_text(m.item.path),
                                              grouped(walked), grouped(m.messages)));
            if (auto size = root_bytes_.find(m.item.id); size != root_bytes_.end()) {
                const auto share = static_cast<std::uint64_t>(static_cast<double>(size->second) *
                                                              static_cast<double>(walked) /
                                                              static_cast<double>(m.messages));
                partial_bytes_ += share - std::exchange(mailbox_credit_[m.item.id], share);
                progress_.set_partial(partial_bytes_);
            }
        } else {
            progress_.set_message(fmt::format("{}: {} messages", file_name_text(m.item.path),
                                              grouped(m.offset + m.records.size())));
        }
    }
    if (m.final) {
        progress_.set_message("");
        counters().bytes_processed.fetch_add(file_size_or_zero(m.item.path));
        release(m.item);
    }
}

void Driver::on_archive(ArchiveExpandedMessage& m) {
    const WorkItem& archive = m.item;
    for (const std::string& line : m.notes) print_err(line);
    if (config_.verbose()) {
        const auto sent = sent_at_.find(archive.id);
        const double secs =
            sent == sent_at_.end()
                ? 0.0
                : std::chrono::duration<double>(std::chrono::steady_clock::now() - sent->second)
                      .count();
        print_err(fmt::format("Unzipped: {} ({} queued files, {:.2f} s)", archive.origin,
                              m.children.size(), secs));
    }
    sent_at_.erase(archive.id);
    if (manifest_) {
        HierarchyRecord r;
        r.id = archive.id;
        r.root_id = archive.root_id;
        r.parent_id = archive.container_parent_id;
        r.kind = "container_" + archive_format_name(archive.path);
        r.name = file_name_text(archive.path);
        r.source_path = display_path(archive.path);
        r.relationship_type = archive.relationship_type;
        r.depth = static_cast<std::uint32_t>(archive.depth());
        r.status = "expanded";
        check_manifest_write(archive, manifest_->write_hierarchy_record(r));
    }
    counters().bytes_processed.fetch_add(file_size_or_zero(archive.path));

    FanOut kept = select_archive_children(std::move(m.children), std::move(m.dir), limits_, seen_,
                                          traversal_);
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
    if (m.error.kind == ErrorKind::interrupted) {
        ++stopped_mailboxes_;
        release(m.item);
        return;
    }
    const std::string shown = display_path(m.item.path);
    print_err(fmt::format("Failed: {} => {}", shown, m.error.message));
    if (m.item.kind == WorkItemKind::Archive && m.error.kind == ErrorKind::limit) {
        ++skipped_expanded_limit_;
    }
    failures_.emplace_back(shown, m.error.message);
    counters().failed_tasks.store(failures_.size());
    stop_if_out_of_space(m.error);
    if (exceptions_) {
        if (auto st = exceptions_->write(m.item.id, shown, "source_" + m.item.extension,
                                         exception_reasons({m.error.message}));
            !st) {
            print_err(st.error());
            write_errors_ = true;
        }
    }
    release(m.item);
}

void Driver::feed_before_writing(const ParsedMessage& m) {
    for (const ItemRecord& record : m.records) {
        if (!record.raw_attachments.empty()) return;
    }
    if (in_flight_ > 0) --in_flight_;
    send_discovery();
    fed_early_ = true;
}

void Driver::take_arrived() {
    while (auto message = shared_->results.try_receive()) {
        if (ends_work_item(*message)) ++ended_unhandled_;
        arrived_.push_back(std::move(*message));
    }
    send_discovery();
}

void Driver::terminal(bool advance_bar) {
    if (ended_unhandled_ > 0) --ended_unhandled_;
    if (fed_early_) {
        fed_early_ = false;
    } else {
        if (in_flight_ > 0) --in_flight_;
        send_discovery();
    }
    counters().completed_tasks.fetch_add(1);
    if (advance_bar) progress_.advance(1);
    progress_.set_counts(items_written_, failures_.size());
}

void Driver::handle(WorkerMessage message) {
    note_progress();
    std::visit(
        [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, ProgressMessage>) {
                progress_.set_message(m.text);
            } else if constexpr (std::is_same_v<T, ParsedMessage>) {
                if (config_.workers == 1) feed_before_writing(m);
                on_parsed(m);
                terminal(true);
                settle_root(m.item, true);
            } else if constexpr (std::is_same_v<T, PstBatchMessage>) {
                on_batch(m);
                if (m.final) {
                    terminal(false);
                    settle_root(m.item, true);
                    mailbox_ended(m.item);
                }
            } else if constexpr (std::is_same_v<T, ArchiveExpandedMessage>) {
                on_archive(m);
                terminal(true);
                settle_root(m.item, true);
            } else if constexpr (std::is_same_v<T, FailedMessage>) {
                on_failed(m);
                terminal(true);
                // A failed file is tried again by a resumed run; so is a
                // mailbox an interrupt stopped half-way.
                settle_root(m.item,
                            m.item.id != m.item.root_id && m.error.kind != ErrorKind::interrupted);
                if (m.item.kind == WorkItemKind::File) mailbox_ended(m.item);
            }
        },
        message);
}

std::uint64_t Driver::not_processed() const {
    return discovered_.size() - next_discovery_ + stopped_mailboxes_;
}

void Driver::flush_outputs() {
    // Lines still buffered belong to files already counted as done, so a
    // failed flush fails the run.
    auto flush = [this](auto& writer, const char* what) {
        if (!writer) return;
        if (auto st = writer->flush(); !st) {
            print_err(fmt::format("Failed to flush {}: {}", what, st.error()));
            write_errors_ = true;
        }
    };
    flush(rag_, "RAG JSONL export");
    flush(manifest_, "hierarchy manifest");
    flush(exceptions_, "exceptions report");
}

void Driver::check_interrupt() {
    const unsigned requests = interrupt_count();
    if (requests == 0) return;
    stopping_ = true;
    if (requests < 2) return;
    // Files still in flight are not finished either.
    progress_.clear();
    flush_outputs();
    print_err(fmt::format("Interrupted: {} files not processed; run again with --resume to finish",
                          not_processed() + in_flight_));
    std::fflush(nullptr);
    std::_Exit(130);
}

void Driver::summary() {
    if (stopping_) progress_.clear();
    if (!failures_.empty()) {
        progress_.clear();
        print_err(fmt::format("Completed with {} failed files:", failures_.size()));
        for (std::size_t i = 0; i < failures_.size() && i < 15; ++i) {
            print_err(fmt::format("  {} => {}", failures_[i].first, failures_[i].second));
        }
        if (failures_.size() > 15) print_err(fmt::format("  ... ({} more)", failures_.size() - 15));
    } else if (!stopping_) {
        progress_.finish("Completed.");
    }
    if (!per_type_.empty()) {
        std::string text = "\nSummary by item type:";
        for (const auto& [type, count] : per_type_) text += fmt::format("\n  {}: {}", type, count);
        print_out(text);
    }
    print_out(fmt::format(
        "Traversal: attachment_tasks={} zip_child_tasks={} skipped_depth={} "
        "skipped_attachment_size={} "
        "skipped_expanded_limit={} deduped={}",
        attachment_tasks_, zip_child_tasks_, traversal_.skipped_depth,
        traversal_.skipped_attachment_size, skipped_expanded_limit_, traversal_.deduped));
    const double seconds = elapsed_seconds();
    const auto whole = static_cast<std::uint64_t>(seconds);
    const double mb = static_cast<double>(counters().bytes_processed.load()) / 1048576.0;
    print_out(fmt::format("\nTotal time: {:.2f} sec ({:02}:{:02}:{:02})", seconds, whole / 3600,
                          (whole / 60) % 60, whole % 60));
    print_out(fmt::format("Average processing speed: {:.2f} tasks/sec",
                          static_cast<double>(counters().completed_tasks.load()) / seconds));
    print_out(fmt::format(
        "Data throughput: {:.2f} MB/sec ({:.4f} TB/day)", mb / seconds,
        static_cast<double>(counters().bytes_processed.load()) / seconds * 86400.0 / 1e12));
    print_out(fmt::format("Total data processed: {:.2f} MB", mb));
    if (config_.runtime_stats) {
        print_out(fmt::format("Runtime Stats: libpff_started={} libpff_failed={} pst_items={}",
                              counters().libpff_started.load(), counters().libpff_failed.load(),
                              counters().pst_items.load()));
        print_out(fmt::format("Office Metrics: total={} ok={} failed={}",
                              counters().office_total.load(), counters().office_ok.load(),
                              counters().office_failed.load()));
    }
}

int Driver::run() {
    // The input first: a mistyped input path leaves no output directory.
    std::error_code ec;
    const fs::file_status input_status = fs::symlink_status(config_.input_dir, ec);
    if (ec || input_status.type() == fs::file_type::not_found) {
        print_err(fmt::format("Source directory does not exist: {}", config_.input_dir));
        return 3;
    }
    progress_.start_spinner("Ingestion started");
    if (!prepare_outputs()) {
        progress_.clear();
        return 4;
    }
    if (config_.elastic) {
        if (auto failure = elastic_preflight(config_.elastic->url, config_.elastic->index)) {
            progress_.clear();
            print_err(fmt::format("Elasticsearch preflight check failed: {}", *failure));
            return 3;
        }
    }

    discover();
    check_interrupt();
    if (discovered_.empty() && resumed_skipped_ == 0) {
        progress_.clear();
        print_out(fmt::format("No supported files found in {} ({})", config_.input_dir,
                              supported_extensions_text()));
        if (left_out_by_patterns_ > 0) {
            print_err(fmt::format("{} {} left out by --include/--exclude (--dry-run lists them)",
                                  grouped(left_out_by_patterns_),
                                  left_out_by_patterns_ == 1 ? "file was" : "files were"));
        }
        if (manifest_) (void)manifest_->flush();
        if (exceptions_) (void)exceptions_->flush();
        settled = true;
        return 0;
    }

    if (!config_.quiet) {
        std::string ocr = config_.ocr_auto      ? "OCR auto (" + config_.ocr_lang + ")"
                          : config_.ocr_enabled ? "OCR on (" + config_.ocr_lang + ")"
                                                : std::string("OCR off");
        std::string index = config_.elastic ? "indexing to " + mask_url(config_.elastic->url) +
                                                  " index " + config_.elastic->index
                                            : std::string("no indexing");
        progress_.finish_spinner();
        print_err(
            fmt::format("Reading {} {} ({}) from {} into {}; {} worker{}, {}, {}",
                        grouped(discovered_.size()), discovered_.size() == 1 ? "file" : "files",
                        readable_size(discovered_bytes_), config_.input_dir, config_.output_dir,
                        config_.workers, config_.workers == 1 ? "" : "s", ocr, index));
    }
    if (config_.verbose()) {
        // Every setting, for a log that has to say how a run was made.
        auto list = [](const std::vector<std::string>& v) {
            std::string out;
            for (const std::string& p : v) out += (out.empty() ? "" : ",") + p;
            return out;
        };
        print_err(fmt::format(
            "Settings: workers={} ocr={} ocr_lang={} ocr_max_pages={} parse_timeout_ms={} "
            "max_recursion_depth={} max_attachment_bytes={} max_expanded_bytes={} "
            "max_archive_entries={} max_text_bytes={} include={} exclude={} no_local_output={} "
            "export_rag_jsonl={} elastic={}",
            config_.workers,
            config_.ocr_auto      ? "auto"
            : config_.ocr_enabled ? "on"
                                  : "off",
            config_.ocr_lang, config_.ocr_max_pages,
            config_.parse_timeout_enabled ? config_.parse_timeout_ms : 0,
            config_.max_recursion_depth, config_.max_attachment_bytes, config_.max_expanded_bytes,
            config_.max_archive_entries, config_.max_text_bytes, list(config_.include_patterns),
            list(config_.exclude_patterns), config_.no_local_output, config_.export_rag_jsonl,
            config_.elastic ? mask_url(config_.elastic->url) : std::string("off")));
    }
    progress_.finish_spinner();
    progress_.start_run(discovered_.size(), discovered_bytes_);
    progress_.set_length(discovered_.size());
    counters().total_targets.store(discovered_.size());

    started_ = std::chrono::steady_clock::now();
    try {
        start_parse_watch(shared_);
    } catch (const std::system_error& e) {
        print_err(fmt::format("Failed to start worker threads: {}", e.what()));
        return 1;
    }
    for (std::uint64_t i = 0; i < config_.workers; ++i) {
        try {
            std::thread(worker_loop, shared_).detach();
        } catch (const std::system_error& e) {
            if (i == 0) {
                print_err(fmt::format("Failed to start worker threads: {}", e.what()));
                return 1;
            }
            break;  // run with the workers we have
        }
    }

    auto bar = std::make_shared<SharedBar>(&progress_);
    if (config_.stats_enabled) {
        // The files being read, under the progress line; the counts are the
        // line's own, so there is one "done" and one ETA on screen.
        progress_.set_detail([shared = shared_, runtime = config_.runtime_stats] {
            std::string text = shared->in_progress->text();
            if (runtime) {
                const RunCounters& c = shared->counters;
                text += fmt::format(
                    "\nlegacy_office: total={} ok={} failed={}\nruntime: libpff_started={} "
                    "libpff_failed={} pst_items={}",
                    c.office_total.load(), c.office_ok.load(), c.office_failed.load(),
                    c.libpff_started.load(), c.libpff_failed.load(), c.pst_items.load());
            }
            return text;
        });
    }

    if (config_.elastic) indexer_.emplace(elastic_settings(*config_.elastic, config_.verbose()));

    send_discovery();
    while (in_flight_ > 0 || !arrived_.empty() ||
           (!stopping_ && !out_of_space_ && next_discovery_ < discovered_.size())) {
        if (config_.workers > 1) take_arrived();
        if (arrived_.empty()) {
            // A short wait keeps interrupt requests noticed while parses run.
            std::optional<WorkerMessage> message =
                shared_->results.receive_for(std::chrono::milliseconds(100));
            check_interrupt();
            if (!message) continue;
            if (config_.workers == 1) {
                handle(std::move(*message));
                continue;
            }
            if (ends_work_item(*message)) ++ended_unhandled_;
            arrived_.push_back(std::move(*message));
            continue;
        }
        WorkerMessage message = std::move(arrived_.front());
        arrived_.pop_front();
        handle(std::move(message));
        check_interrupt();
    }

    shared_->work.close();
    stop_parse_watch(shared_);
    bar->detach();
    summary();
    if (indexer_) indexer_->close();
    flush_outputs();
    if (indexer_) indexer_->finish();
    settled = !stopping_ && !out_of_space_;
    if (stopping_) {
        print_err(
            fmt::format("Interrupted: {} files not processed; run again with --resume to finish",
                        not_processed()));
        return 130;
    }
    if (out_of_space_) {
        print_err(fmt::format(
            "Out of disk space: {} files not processed; free space and run again with --resume",
            not_processed()));
    }
    return failures_.empty() && !write_errors_ && !out_of_space_ ? 0 : 1;
}

}  // namespace

int run(const RunConfig& config, const DriverHooks& hooks) {
    auto shared = std::make_shared<WorkerShared>();
    shared->parse = hooks.parse;
    shared->parse_context.ocr_enabled = config.ocr_enabled;
    shared->parse_context.ocr_auto = config.ocr_auto;
    shared->parse_context.ocr_lang = config.ocr_lang;
    shared->parse_context.ocr_max_pages = config.ocr_max_pages;
    shared->parse_context.ocr_cache = shared->ocr_cache.get();
    shared->parse_context.max_text_bytes = config.max_text_bytes;
    shared->archive_settings.include_patterns = config.include_patterns;
    shared->archive_settings.exclude_patterns = config.exclude_patterns;
    shared->archive_settings.max_expanded_bytes = config.max_expanded_bytes;
    shared->archive_settings.max_entries = config.max_archive_entries;
    shared->archive_settings.timeout_ms =
        config.parse_timeout_enabled ? config.parse_timeout_ms : 0;
    shared->parse_timeout_ms = config.parse_timeout_ms;
    shared->parse_timeout_enabled = config.parse_timeout_enabled;
    shared->runtime_stats = config.runtime_stats;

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
