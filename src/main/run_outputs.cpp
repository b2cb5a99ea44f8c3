/*
 * Keeps the run's line outputs (the hierarchy manifest, the optional chunk export and the
 * exceptions report) together with the run journal that records how far they are flushed.
 * RunOutputs::open either creates them afresh or, for --resume, reads the journal checked against
 * the files' current sizes and reopens each output cut back to the recorded size, handing finished
 * roots, written ids, crashed files and mailbox marks to the resume state. During the run,
 * journal_finished and journal_mailbox append lines only after the outputs are flushed.
 * filter_export and put_in_order rewrite the outputs and then rewrite the journal so its lines
 * name the new sizes. FailureAccount gathers the failed files and the out-of-space stop.
 */
#include "main/run_outputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <vector>

#include "base/console.h"
#include "base/paths.h"
#include "base/tempdir.h"
#include "main/duplicates.h"
#include "main/file_states.h"
#include "main/run_identity.h"
#include "main/supervisor.h"
#include "main/update.h"
#include "main/worker.h"
#include "output/line_sort.h"
#include "output/output_order.h"

namespace corvel {

namespace fs = std::filesystem;

// The shared counter is set from the list's size after the append, so failed_tasks matches the
// number of entries, not the number of failures reported through part_failed.
void FailureAccount::add(std::string shown, std::string reason) {
    failures_.emplace_back(std::move(shown), std::move(reason));
    counters_.failed_tasks.store(failures_.size());
}

void FailureAccount::write_failed(const WorkItem& item, const fs::path& target,
                                  const Error& error) {
    part_failed(item, fmt::format("write error {}: {}", display_path(target), error.message),
                error.kind);
}

// The tree is marked spoiled and a write error flagged even when no new entry is added, so
// spoiled(item.root_id) turns true and clean() turns false either way.
void FailureAccount::part_failed(const WorkItem& item, const std::string& reason, ErrorKind kind) {
    // Only the last entry is compared below, so a file's failures in a row give one entry, but
    // interleaved ones do not: failures of A, A, B, A give the entries A, B, A.
    const std::string shown = shown_path(item);
    spoiled_roots_.insert(item.root_id);
    print_err(fmt::format("Failed: {} => {}", shown, reason));
    write_errors_ = true;
    // One line per file, however many of its outputs failed.
    if (failures_.empty() || failures_.back().first != shown) add(shown, reason);
    // Rebuilt from kind and reason, so a no_space kind here triggers the same stop as a worker's
    // own no_space error.
    stop_if_out_of_space(Error{kind, reason});
}

// The flag is set once and never cleared, so the message prints at most once per account and
// clean() stays false from then on; errors of any other kind are ignored here.
void FailureAccount::stop_if_out_of_space(const Error& error) {
    if (!out_of_space_ && error.kind == ErrorKind::no_space) {
        out_of_space_ = true;
        print_err("Out of disk space: no new files are started; finishing the files in progress");
    }
}

// The steps keep a fixed order: the journal is read and checked first, since every reopened output
// is cut back to its sizes; then the outputs are opened, crashed files and mailbox marks passed
// on, and the journal reopened last. Without --resume `resumed` stays default, so every size is 0
// and the journal starts afresh with a new identity line. An output that cannot be opened ends the
// start with false; a journal that cannot be opened only prints.
bool RunOutputs::open(const RunConfig& config, WorkerShared& shared, FailureAccount& account,
                      ResumeState& resume) {
    root_ = config.output_dir;
    std::error_code ec;
    const fs::path journal_path = root_ / "run.journal";
    JournalState resumed;
    if (config.resume) {
        // Every size is checked against its file before anything is cut
        // back or read by it.
        resumed = read_run_journal(journal_path, journal_targets(root_, config.export_rag_jsonl));
        // With damage, the state and its sizes stop before the first bad line, so the reopening
        // below cuts every output back to the last line that matched.
        if (resumed.damage) {
            print_err(fmt::format(
                "Run journal {} does not match the output: {}; the {} files it lists from there "
                "on are read again",
                display_path(journal_path), *resumed.damage, resumed.dropped_lines));
        }
        // Moved out, so `resumed.finished_roots` is left empty; nothing below reads it again.
        resume.finished_roots = std::move(resumed.finished_roots);
        // Container directories of the stopped run; nothing reads them now.
        for (fs::directory_iterator it(root_ / "temp", ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code rm_ec;
            fs::remove_all(it->path(), rm_ec);
        }
        ec.clear();
    } else {
        // An update an earlier run left unfinished is not this run's: it
        // starts the output afresh, and sends every document to the index.
        fs::remove(root_ / kUpdatePendingFile, ec);
        fs::remove(root_ / kIndexPendingFile, ec);
        ec.clear();
    }
    // Made absolute, so the path handed to set_temp_root does not depend on the process's working
    // directory.
    temp_root_ = fs::absolute(root_ / "temp", ec);
    // Workers and the OCR tools unpack and render there, inside the output
    // directory: the working directory may be the input tree or read-only.
    set_temp_root(temp_root_);
    if (config.export_rag_jsonl) {
        fs::path dir = root_ / "exports";
        fs::create_directories(dir, ec);
        if (ec) {
            print_err(fmt::format("Failed to create export directory {}: {}", display_path(dir),
                                  ec.message()));
            return false;
        }
        fs::path file = dir / "chunks.rag.jsonl";
        // On resume the export is reopened cut back to the size the journal recorded for it (0
        // when the journal has no lines), dropping lines written after the last journalled flush.
        auto writer = config.resume ? BufferedWriter::reopen(file, resumed.export_bytes)
                                    : BufferedWriter::create(file);
        if (!writer) {
            print_err(fmt::format("Failed to create RAG export file {}: {}", display_path(file),
                                  writer.error()));
            return false;
        }
        rag_.emplace(std::move(writer).value());
    }
    // The export branch above already creates this folder through create_directories; this covers
    // runs without an export.
    fs::create_directories(root_, ec);
    if (ec) {
        print_err(fmt::format("Failed to create output directory {}: {}", display_path(root_),
                              ec.message()));
        return false;
    }
    fs::path manifest_path = root_ / "hierarchy.manifest.jsonl";
    // The callback gets the id of each line the reopen keeps, filling resume.written_ids with the
    // ids already present in the kept part of the manifest.
    auto manifest = config.resume ? HierarchyManifest::reopen(manifest_path, resumed.manifest_bytes,
                                                              [&](const std::string& id) {
                                                                  resume.written_ids.insert(id);
                                                              })
                                  : HierarchyManifest::create(manifest_path);
    if (!manifest) {
        print_err(fmt::format("Failed to create hierarchy manifest {}: {}",
                              display_path(manifest_path), manifest.error()));
        return false;
    }
    manifest_.emplace(std::move(manifest).value());
    fs::path exceptions_path = root_ / "exceptions.jsonl";
    // A resumed run keeps the lines of the trees it will not redo.
    auto exceptions = config.resume
                          ? ExceptionsReport::reopen(exceptions_path, resumed.exceptions_bytes)
                          : ExceptionsReport::create(exceptions_path);
    if (!exceptions) {
        print_err(fmt::format("Failed to create exceptions report {}: {}",
                              display_path(exceptions_path), exceptions.error()));
        return false;
    }
    exceptions_.emplace(std::move(exceptions).value());
    held_.emplace(root_ / kHeldFile);
    if (config.resume) {
        // A crash with a message is recorded against that message in its mailbox's entry of
        // shared.mailbox_resume; one without a message stands for the whole file and goes into
        // crashed_ids, so it is not tried again.
        for (CrashedFile& crashed : read_crashed_files(root_)) {
            if (crashed.message) {
                shared.mailbox_resume[crashed.id].crashed.insert(*crashed.message);
            } else {
                resume.crashed_ids.insert(crashed.id);
            }
            // Listed with the files that could not be read, by the path
            // below the input root the other lines use.
            const std::string below = config.input_dir + "/";
            // With input_dir "/in", the path "/in/mail/a.pst" becomes "mail/a.pst"; a path outside
            // that prefix is kept as it is.
            const std::string source =
                crashed.path.starts_with(below) ? crashed.path.substr(below.size()) : crashed.path;
            if (auto st = exceptions_->write(std::string(key_id(crashed.id)), source,
                                             "source_" + lower_extension(fs::path(source)),
                                             {failure_reason(make_error(crashed.error))});
                !st) {
                print_err(st.error());
                account.output_failed();
            }
            // Last in the loop body because it moves crashed.path and crashed.error, which the
            // report line above still reads.
            account.add(std::move(crashed.path), std::move(crashed.error));
        }
        // The journal state holds only the latest mark of each mailbox; its two counts seed where
        // reading that mailbox resumes.
        for (const auto& [id, mark] : resumed.mailboxes) {
            MailboxResume& mailbox = shared.mailbox_resume[id];
            mailbox.items = mark.items;
            mailbox.walked = mark.walked;
        }
    }
    // Without a journal a stopped run could only start again from nothing.
    if (auto journal = RunJournal::open(journal_path, resumed.journal_bytes)) {
        journal_.emplace(std::move(journal).value());
        // A journal kept at 0 bytes is new or was empty, so it gets a fresh identity line (its
        // Status is ignored); otherwise the identity read from the kept first line is reused, and
        // it may be empty.
        if (resumed.journal_bytes == 0) {
            identity_ = identity_line(config);
            (void)journal_->identify(identity_);
        } else {
            identity_ = resumed.identity;
        }
    } else {
        print_err(fmt::format("Failed to open run journal {}: {}", display_path(journal_path),
                              journal.error()));
    }
    return true;
}

// Without an export its size counts as 0. A failed flush of either file gives nullopt, so no
// journal line claims sizes that may not be on disk.
std::optional<std::pair<std::uint64_t, std::uint64_t>> RunOutputs::flushed_sizes() {
    if (!manifest_) return std::nullopt;
    auto manifest_bytes = manifest_->flushed_size();
    Result<std::uint64_t> export_bytes = std::uint64_t{0};
    if (rag_) export_bytes = rag_->flushed_size();
    if (!manifest_bytes || !export_bytes) return std::nullopt;
    return std::pair{*manifest_bytes, *export_bytes};
}

// nullopt covers both a run with no report and a failed flush; the journal lines then carry no
// report size.
std::optional<std::uint64_t> RunOutputs::exceptions_size() {
    if (!exceptions_) return std::nullopt;
    auto flushed = exceptions_->flushed_size();
    if (!flushed) return std::nullopt;
    return *flushed;
}

// With no journal or no known sizes no line is written and the tree is simply redone on resume.
// The stamp goes in as a view into stamps_, which outlives the call.
void RunOutputs::journal_finished(const std::string& root_id) {
    if (!journal_) return;
    // The tree's lines must be on disk before the journal says so.
    const auto sizes = flushed_sizes();
    if (!sizes) return;
    const auto stamp = stamps_.find(root_id);
    (void)journal_->finished(
        journal_key(root_id), sizes->first, sizes->second, exceptions_size(),
        stamp == stamps_.end() ? std::string_view() : std::string_view(stamp->second));
}

// mark.first is the mailbox's root id, mapped through journal_key like a finished line;
// mark.second is the MailboxMark recorded with it.
void RunOutputs::journal_mailbox(const MailboxProgress::Mark& mark) {
    if (!journal_) return;
    // The items' lines must be on disk before the journal says so.
    const auto sizes = flushed_sizes();
    if (!sizes) return;
    (void)journal_->mailbox(journal_key(mark.first), sizes->first, sizes->second, mark.second,
                            exceptions_size());
}

// Flushes first so the file on disk holds every line, copies the accepted lines into a .part file,
// renames it over the export and reopens the writer at the copy's size. getline drops each
// newline, so one is added back, and a last line that had none gains one. Lines of 3 and 4 bytes
// with their newlines, keeping only the second, give kept_bytes 4.
Status RunOutputs::filter_export(const std::function<bool(std::string_view line)>& keep) {
    if (!rag_) return {};
    if (auto st = rag_->flush(); !st) return st;
    const fs::path path = root_ / "exports" / "chunks.rag.jsonl";
    const fs::path part = root_ / "exports" / "chunks.rag.jsonl.part";
    std::uint64_t kept_bytes = 0;
    {
        // Both streams live in this block, so they are closed before the rename below replaces the
        // file.
        std::ifstream in(path, std::ios::binary);
        if (!in) return make_error(ErrorKind::io, "chunk export read error: cannot open");
        auto out = BufferedWriter::create(part);
        if (!out) return out.failure();
        std::string line;
        while (std::getline(in, line)) {
            if (!keep(line)) continue;
            line.push_back('\n');
            if (auto st = out->write(line); !st) return st;
            kept_bytes += line.size();
        }
        if (in.bad()) return make_error(ErrorKind::io, "chunk export read error");
        if (auto st = out->flush(); !st) return st;
    }
    std::error_code ec;
    fs::rename(part, path, ec);
    if (ec) return make_error(ErrorKind::io, "chunk export rename error: " + ec.message());
    // kept_bytes equals the new file's length, so the reopened writer keeps all of it and appends
    // after it.
    auto reopened = BufferedWriter::reopen(path, kept_bytes);
    if (!reopened) return reopened.failure();
    rag_.emplace(std::move(reopened).value());
    // The journal names the export's old size: a run stopped before its
    // outputs are put in order (an interrupt while the index takes the last
    // documents) must still resume from a journal that matches them.
    return rewrite_journal();
}

// Reads the current journal, writes the identity and the sorted finished files into a scratch
// copy, appends the marks of mailboxes still in progress, then swaps the copy in and reopens it
// for appending. Sorting makes the line order independent of the order in which files finished.
Status RunOutputs::rewrite_journal() {
    if (!journal_) return {};
    const auto sizes = flushed_sizes();
    if (!sizes) return make_error(ErrorKind::io, "the outputs cannot be flushed");
    const std::optional<std::uint64_t> exceptions_bytes = exceptions_size();
    const fs::path journal_path = root_ / "run.journal";
    // Read without targets: the export has just shrunk, so the sizes its lines record would no
    // longer match the files.
    const JournalState state = read_run_journal(journal_path);
    std::vector<std::string> finished(state.finished_roots.begin(), state.finished_roots.end());
    std::sort(finished.begin(), finished.end());
    std::error_code ec;
    fs::create_directories(temp_root_, ec);
    auto scratch = create_unique_dir(temp_root_, "journal-", 8, "");
    if (!scratch) return make_error(ErrorKind::io, scratch.error());
    const TempDir scratch_dir(std::move(scratch).value());
    const fs::path rewritten = scratch_dir.path() / "journal";
    if (auto st = write_finished_journal(rewritten, identity_, finished, state.stamps, sizes->first,
                                         sizes->second, exceptions_bytes);
        !st) {
        return st;
    }
    {
        // Mailboxes read in part keep their marks: every line now names the
        // same sizes, so none of them cuts anything off.
        auto marks = RunJournal::open(rewritten, fs::file_size(rewritten, ec));
        if (!marks) return marks.failure();
        std::vector<std::string> ids;
        for (const auto& entry : state.mailboxes) {
            // A mailbox that is also finished needs no mark; its finished line covers it.
            if (state.finished_roots.count(entry.first) == 0) ids.push_back(entry.first);
        }
        std::sort(ids.begin(), ids.end());
        for (const std::string& id : ids) {
            if (auto st = marks->mailbox(id, sizes->first, sizes->second, state.mailboxes.at(id),
                                         exceptions_bytes);
                !st) {
                return st;
            }
        }
    }
    // The old journal is closed before the rename puts the new file in its place; if the rename or
    // the reopening fails, journal_ stays empty and later journal calls do nothing.
    journal_.reset();
    fs::rename(rewritten, journal_path, ec);
    if (ec) return make_error(ErrorKind::io, "run journal rename error: " + ec.message());
    auto reopened = RunJournal::open(journal_path, fs::file_size(journal_path, ec));
    if (!reopened) return reopened.failure();
    journal_.emplace(std::move(reopened).value());
    return {};
}

// All three writers are tried even after one fails; each failure prints and marks the account.
void RunOutputs::flush(FailureAccount& account) {
    auto flush_one = [&account](auto& writer, const char* what) {
        if (!writer) return;
        if (auto st = writer->flush(); !st) {
            print_err(fmt::format("Failed to flush {}: {}", what, st.error()));
            account.output_failed();
        }
    };
    flush_one(rag_, "RAG JSONL export");
    flush_one(manifest_, "hierarchy manifest");
    flush_one(exceptions_, "exceptions report");
}

// Only the first known size is kept; while the size is unknown, a later call tries again.
void RunOutputs::end_journalled_lines() {
    if (!journalled_exceptions_) journalled_exceptions_ = exceptions_size();
}

// Closes every writer and the journal, sorts each output into a scratch copy, writes a new journal
// naming the sizes on disk, and only then renames the journal and the changed copies into place.
// Any failure prints, marks the account and returns, leaving every file not yet renamed as it was.
void RunOutputs::put_in_order(FailureAccount& account) {
    if (!manifest_) return;
    flush(account);
    // Taken before the writers close: the size recorded by end_journalled_lines when it ran,
    // otherwise the report's current size.
    const std::optional<std::uint64_t> exceptions_bytes =
        journalled_exceptions_ ? journalled_exceptions_ : exceptions_size();
    const bool exports = rag_.has_value();
    const bool report = exceptions_.has_value();
    manifest_.reset();
    exceptions_.reset();
    rag_.reset();
    journal_.reset();

    auto failed = [&account](const fs::path& file, const std::string& why) {
        print_err(fmt::format("Failed to put {} in order: {}", display_path(file), why));
        account.output_failed();
    };
    std::error_code ec;
    fs::create_directories(temp_root_, ec);
    auto scratch = create_unique_dir(temp_root_, "order-", 8, "");
    if (!scratch) {
        failed(temp_root_, scratch.error());
        return;
    }
    const TempDir scratch_dir(std::move(scratch).value());
    const LineSortOptions options{.scratch_dir = scratch_dir.path()};

    struct Output {
        fs::path path;
        LineKey key;
        // Bounds the part of the file that is put in order; UINT64_MAX takes the whole file.
        std::uint64_t ordered_bytes;
    };
    std::vector<Output> outputs;
    outputs.push_back({root_ / "hierarchy.manifest.jsonl", manifest_order_key, UINT64_MAX});
    if (report) {
        // The index's refusals stay after the journalled lines, where a
        // resumed run cuts them off.
        outputs.push_back({root_ / "exceptions.jsonl", exceptions_order_key,
                           exceptions_bytes.value_or(UINT64_MAX)});
    }
    if (exports) {
        outputs.push_back({root_ / "exports" / "chunks.rag.jsonl", chunk_order_key, UINT64_MAX});
    }
    // Sorted copies first, put in place only once all of them are made.
    std::vector<std::pair<fs::path, fs::path>> replacements;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const fs::path sorted = scratch_dir.path() / fmt::format("sorted-{}", i);
        auto changed =
            sort_lines(outputs[i].path, outputs[i].ordered_bytes, sorted, outputs[i].key, options);
        if (!changed) {
            failed(outputs[i].path, changed.error());
            return;
        }
        // sort_lines reports whether the order changed; a file already in order is left untouched
        // and not renamed.
        if (*changed) replacements.emplace_back(sorted, outputs[i].path);
    }

    // Sorting keeps every size, so the finished files' lines can all name
    // the final sizes; marks of mailboxes not finished name offsets that no
    // longer mean anything and are left out (a resumed run reads those
    // mailboxes again, writing no line twice).
    const fs::path journal_path = root_ / "run.journal";
    // Read from disk after sorting; since sorting keeps every size, they equal the sizes of the
    // sorted copies.
    const JournalTargets sizes = journal_targets(root_, exports);
    JournalState state = read_run_journal(journal_path);
    std::vector<std::string> finished(state.finished_roots.begin(), state.finished_roots.end());
    std::sort(finished.begin(), finished.end());
    const fs::path new_journal = scratch_dir.path() / "journal";
    if (auto st = write_finished_journal(new_journal, identity_, finished, state.stamps,
                                         sizes.manifest, sizes.exports.value_or(0),
                                         report ? exceptions_bytes : std::nullopt);
        !st) {
        failed(journal_path, st.error());
        return;
    }
    // The journal is renamed first, then the outputs in the order above; a failed rename stops
    // there, leaving the later ones unrenamed.
    replacements.insert(replacements.begin(), {new_journal, journal_path});
    for (const auto& [from, to] : replacements) {
        fs::rename(from, to, ec);
        if (ec) {
            failed(to, ec.message());
            return;
        }
    }
}

// Each listed file is removed only when it is a regular file of size 0 and both checks succeeded;
// temp goes only when it is an empty folder. The update-pending file is removed whatever it holds,
// and every error is ignored.
void remove_settled_bookkeeping(const fs::path& output_root) {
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
    fs::remove(output_root / kUpdatePendingFile, ec);
}

}  // namespace corvel
