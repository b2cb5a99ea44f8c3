/*
 * Takes each message a worker sends back and turns it into output: parsed files and mailbox
 * batches become written items, expanded archives and saved attachments become new work items sent
 * through the feeder, and failures are recorded. `handle` dispatches on the message type, runs the
 * matching `on_*` handler, then `terminal` for the shared bookkeeping, then settles the item with
 * `roots`. Children queued from one container share a registry key, and every child that reaches a
 * handler calls `release` on that key. Limits, the `seen_` set and the traversal counters persist
 * across messages, so they apply to the whole run.
 */
#include "main/result_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/console.h"
#include "base/paths.h"
#include "main/file_states.h"
#include "output/exceptions_report.h"
#include "output/item_document.h"
#include "pipeline/archive.h"

namespace corvel {

namespace fs = std::filesystem;

namespace {

// A file that has gone or cannot be measured counts as 0 bytes, so `bytes_processed` simply adds
// nothing for it.
std::uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

// The limits are copied from the configuration once; attachment fan-out and archive selection both
// read them on every message.
ResultHandler::ResultHandler(const ResultContext& context) : c_(context) {
    limits_.max_attachment_bytes = c_.config.max_attachment_bytes;
    limits_.max_recursion_depth = c_.config.max_recursion_depth;
    limits_.include_patterns = c_.config.include_patterns;
    limits_.exclude_patterns = c_.config.exclude_patterns;
}

std::string ResultHandler::log_subject(const WorkItem& item, std::uint64_t items) {
    return fmt::format("{} ({} items, {:.2f} s)", item.origin, items,
                       c_.roots.seconds_since_sent(item.id));
}

// Verbose mode logs every item; at info level only top-level items (depth 0) are logged, so nested
// attachments and archive entries stay quiet.
bool ResultHandler::logs_parsed(const WorkItem& item) const {
    return c_.config.verbose() || (c_.config.log_level >= LogLevel::info && item.depth() == 0);
}

// Top-level items have no `container_key`; a child drops its share of the entry that
// `queue_children` registered under that key.
void ResultHandler::release(const WorkItem& item) {
    if (item.container_key) registry_.release(*item.container_key, c_.config.verbose());
}

// Ordinals count from `first_ordinal`, one per record: a mailbox batch at offset 200 with 50
// records writes ordinals 201 to 250, while a parsed file starts at 1.
void ResultHandler::write_items(const WorkItem& work, std::vector<ItemRecord>& records,
                                std::uint64_t first_ordinal) {
    std::uint64_t ordinal = first_ordinal;
    for (ItemRecord& record : records) {
        // A mailbox batch or a message with many attachments takes a while
        // to write: keep the workers fed meanwhile.
        if (c_.config.workers > 1) c_.feeder.take_arrived();
        // An empty result means the item was not written, and then its attachments are not fanned
        // out either.
        const std::optional<WrittenItem> written = c_.writer.item(work, record, ordinal);
        // What could not be written is done again by a resumed run, the
        // mailbox batch being written included.
        if (c_.account.spoiled(work.root_id)) c_.roots.spoil(work);
        if (written && !record.raw_attachments.empty()) {
            // The attachments' items go below the item's own folder, and
            // are read from the files saved there.
            FanOut out = fan_out_attachments(
                work, written->lineage.item_id, written->lineage.lineage_path, written->item_dir,
                record.raw_attachments, limits_, seen_, traversal_, written->attachment_files);
            for (const SkippedChild& skipped : out.skipped) {
                c_.writer.skipped(skipped.item, skipped.reason);
            }
            for (const std::string& line : out.errors) {
                c_.account.part_failed(work, line,
                                       out.no_space ? ErrorKind::no_space : ErrorKind::io);
            }
            // Any error while saving attachments spoils the item, so a resumed run writes it
            // again.
            if (!out.errors.empty()) c_.roots.spoil(work);
            // Without children `out.dir` (if any) is deleted here.
            if (!out.children.empty()) {
                // When there is no scratch folder an empty `TempDir` is passed, and
                // `queue_children` does not register one.
                queue_children(out.children, out.dir ? std::move(*out.dir) : TempDir(),
                               attachment_tasks_, "Failed to enqueue attachment task");
            }
        }
        ++ordinal;
    }
    // The counts are refreshed once after the whole record list has been written, not after each
    // record.
    c_.progress.set_counts(c_.writer.items_written(), c_.account.failures().size());
}

// Every child gets the same new key; the folder is registered with the child count, and each child
// later releases one share. `total_targets` and the bar length grow before any child is sent.
void ResultHandler::queue_children(std::vector<WorkItem>& children, TempDir dir,
                                   std::uint64_t& traversal_counter, std::string_view failure) {
    const std::uint64_t key = registry_.next_key();
    const std::uint64_t count = children.size();
    // Children read where the output keeps them have no scratch folder.
    if (!dir.empty()) registry_.register_dir(key, count, std::move(dir));
    c_.counters.total_targets.fetch_add(count);
    c_.progress.set_length(c_.counters.total_targets.load());
    traversal_counter += count;
    for (WorkItem& child : children) {
        child.container_key = key;
        c_.claims.claim(child);
        // A child listed among the resume's crashed ids is claimed but never sent; its share is
        // released at once, just as a sent child's would be when it reports back.
        if (c_.resume.crashed_ids.count(child.id) != 0) {
            registry_.release(key, c_.config.verbose());
            continue;
        }
        // A refused send ends the loop, so the children after it are not sent.
        if (!c_.feeder.send_child(std::move(child))) {
            print_err(fmt::format("{}: sending on a closed channel", failure));
            registry_.release(key, c_.config.verbose());
            break;
        }
    }
}

// The source line is written before the items, and the container share is released only after
// every item and attachment has been queued.
void ResultHandler::on_parsed(ParsedMessage& m) {
    if (logs_parsed(m.item)) print_err("Parsed: " + log_subject(m.item, m.records.size()));
    c_.counters.bytes_processed.fetch_add(file_size_or_zero(m.item.path));
    ++files_read_;
    c_.writer.source(m.item, records_state(m.records));
    write_items(m.item, m.records, 1);
    release(m.item);
}

void ResultHandler::on_batch(PstBatchMessage& m) {
    if (c_.config.verbose() && !m.records.empty()) {
        print_err(fmt::format("PST batch: {} ({} items, offset={})", m.item.origin,
                              m.records.size(), m.offset));
    }
    if (m.final && logs_parsed(m.item)) {
        print_err("Parsed: " + log_subject(m.item, m.offset + m.records.size()));
    }
    // The final batch carries the source line: only then is it known
    // whether every message was read. (The lines are put in order at the
    // end of the run, so the line's place does not depend on when.)
    if (m.final) {
        std::vector<std::string> reasons;
        for (const Error& loss : m.losses) reasons.push_back(failure_reason(loss));
        c_.writer.source(m.item, m.losses.empty() ? kStateParsed : kStatePartial, reasons,
                         writes_file_record(m.item));
    }
    // The next ordinal (offset plus records) and the walked count are recorded only for a
    // non-empty batch; `end_batch` follows in every case.
    if (!m.records.empty())
        c_.roots.begin_batch(m.item.id, {m.offset + m.records.size(), m.walked});
    write_items(m.item, m.records, m.offset + 1);
    c_.roots.end_batch();
    if (!m.records.empty()) {
        c_.counters.total_targets.fetch_add(m.records.size());
        c_.progress.set_length(c_.counters.total_targets.load());
        c_.progress.advance(m.records.size());
        const std::string name = path_text(m.item.path.filename());
        // With a known total, the walked count is capped at it: 1,050 walked of 1,000 shows as
        // 1,000/1,000.
        if (m.messages > 0) {
            const std::uint64_t walked = std::min(m.walked, m.messages);
            c_.progress.set_message(
                fmt::format("{}: {}/{} messages", name, grouped(walked), grouped(m.messages)));
            c_.roots.mailbox_walked(m.item.id, walked, m.messages);
        } else {
            c_.progress.set_message(
                fmt::format("{}: {} messages", name, grouped(m.offset + m.records.size())));
        }
    }
    // The mailbox counts as a file read, and its bytes are added only once, on the final batch;
    // the message is cleared so the bar stops showing this mailbox.
    if (m.final) {
        ++files_read_;
        c_.progress.set_message("");
        c_.counters.bytes_processed.fetch_add(file_size_or_zero(m.item.path));
        release(m.item);
    }
}

void ResultHandler::on_archive(ArchiveExpandedMessage& m) {
    const WorkItem& archive = m.item;
    for (const Note& note : m.notes) {
        print_err(fmt::format("{}: {}", display_path(archive.path), note.text));
    }
    c_.writer.container_notes(archive, m.notes);
    const double secs = c_.roots.seconds_since_sent(archive.id);
    if (c_.config.verbose()) {
        print_err(fmt::format("Unzipped: {} ({} queued files, {:.2f} s)", archive.origin,
                              m.children.size(), secs));
    }
    ++files_read_;
    c_.writer.container(archive, archive_format_name(archive.path));
    c_.counters.bytes_processed.fetch_add(file_size_or_zero(archive.path));

    // Entries are filtered against the limits, the names already seen and the traversal count.
    // Skipped entries are written as skipped, but errors are only printed.
    FanOut kept = select_archive_children(std::move(m.children), std::move(m.dir), limits_, seen_,
                                          traversal_);
    for (const SkippedChild& skipped : kept.skipped)
        c_.writer.skipped(skipped.item, skipped.reason);
    for (const std::string& line : kept.errors) print_err(line);
    if (!kept.children.empty()) {
        queue_children(kept.children, std::move(*kept.dir), zip_child_tasks_,
                       "Failed to enqueue extracted task");
    } else {
        if (c_.config.verbose()) {
            print_err(fmt::format("Cleaned temp dir for {} (no enqueueable supported files)",
                                  archive.origin));
        }
        // With nothing left to queue, the whole extraction folder is handed to the remover.
        remover_.remove(std::move(*kept.dir));
    }
    release(archive);
}

// A timeout is listed in `timed_out_` and also written as a failure. An interrupted item is only
// kept in `stopped_mailboxes_` and is not written as failed.
void ResultHandler::on_failed(FailedMessage& m) {
    if (m.error.kind == ErrorKind::timeout) {
        timed_out_.push_back({m.item.id, display_path(m.item.path), m.error.message, {}});
    }
    if (m.error.kind == ErrorKind::interrupted) {
        stopped_mailboxes_.push_back(m.item);
    } else {
        // Only an archive refused for a limit adds to this count; other kinds hitting a limit do
        // not.
        if (m.item.kind == WorkItemKind::Archive && m.error.kind == ErrorKind::limit) {
            ++skipped_expanded_limit_;
        }
        c_.writer.failed(m.item, m.error);
        // Not the file's fault: a full disk or a failed read or write. A
        // resumed run tries it again, and whatever holds it.
        if (m.error.kind == ErrorKind::no_space || m.error.kind == ErrorKind::io) {
            c_.roots.spoil(m.item);
        }
    }
    release(m.item);
}

// `advance_bar` is false for a mailbox's final batch, because each of its batches has already
// advanced the bar by its record count.
void ResultHandler::terminal(bool advance_bar) {
    c_.feeder.ended();
    c_.counters.completed_tasks.fetch_add(1);
    if (advance_bar) c_.progress.advance(1);
    c_.progress.set_counts(c_.writer.items_written(), c_.account.failures().size());
}

// `note_progress` runs for every message. A `ProgressMessage` only changes the bar text and skips
// `terminal` and settling.
void ResultHandler::handle(WorkerMessage message) {
    note_progress();
    std::visit(
        [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, ProgressMessage>) {
                c_.progress.set_message(m.text);
            } else if constexpr (std::is_same_v<T, ParsedMessage>) {
                // `write_items` takes arrived work only when there is more than one worker, so
                // with a single worker the feeder is given its turn here, before writing.
                if (c_.config.workers == 1) c_.feeder.feed_before_writing(m);
                on_parsed(m);
                terminal(true);
                c_.roots.settle(m.item, true);
            } else if constexpr (std::is_same_v<T, PstBatchMessage>) {
                on_batch(m);
                if (m.final) {
                    terminal(false);
                    c_.roots.settle(m.item, true);
                    c_.roots.mailbox_ended(m.item);
                }
            } else if constexpr (std::is_same_v<T, ArchiveExpandedMessage>) {
                on_archive(m);
                terminal(true);
                c_.roots.settle(m.item, true);
            } else if constexpr (std::is_same_v<T, FailedMessage>) {
                on_failed(m);
                terminal(true);
                // A failed file is tried again by a resumed run; so is a
                // mailbox an interrupt stopped half-way.
                c_.roots.settle(
                    m.item, m.item.id != m.item.root_id && m.error.kind != ErrorKind::interrupted);
                // Only a failed item of the File kind ends a mailbox; a failed archive does not.
                if (m.item.kind == WorkItemKind::File) c_.roots.mailbox_ended(m.item);
            }
        },
        message);
}

}  // namespace corvel
