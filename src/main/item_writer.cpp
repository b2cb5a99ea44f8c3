/*
 * Turns what the workers read into the run's outputs: for each item its folder and item.json (or,
 * without local output, a document built in memory), a hierarchy manifest line, report lines, RAG
 * chunks and an index submission. Each file-level outcome (source, container, failed, skipped,
 * interrupted, unreadable directory) writes a manifest line built by file_record and, when it has
 * reasons, an exceptions report line. A failed write to the manifest, report or chunks never stops
 * the caller: it is recorded in the FailureAccount against the item and the method carries on. An
 * output that is absent (no manifest, report, chunk writer or indexer) is skipped without a word.
 */
#include "main/item_writer.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "base/bounded_text.h"
#include "base/console.h"
#include "base/paths.h"
#include "elastic/indexer.h"
#include "main/file_states.h"
#include "main/index_account.h"
#include "output/item_document.h"
#include "output/rag_export.h"

namespace corvel {

namespace fs = std::filesystem;

HierarchyRecord ItemWriter::file_record(const WorkItem& item, std::string kind,
                                        std::string_view status) const {
    HierarchyRecord r;
    r.id = item.id;
    r.root_id = item.root_id;
    r.parent_id = item.container_parent_id;
    r.kind = std::move(kind);
    // Named as in its source path: the scratch copy may carry another name.
    const std::size_t slash = item.source.rfind('/');
    r.name = slash == std::string::npos ? item.source : item.source.substr(slash + 1);
    r.source_path = item.source;
    r.relationship_type = item.relationship_type;
    r.depth = static_cast<std::uint32_t>(item.depth());
    r.status = std::string(status);
    return r;
}

void ItemWriter::report(const WorkItem& item, std::string_view id,
                        const std::vector<std::string>& reasons) {
    ExceptionsReport* exceptions = outputs_.exceptions();
    // With no exceptions report open, nothing is written and nothing counts as a write failure.
    if (!exceptions) return;
    if (auto st = exceptions->write(id, item.source, "source_" + item.extension, reasons); !st) {
        // The failure is blamed on the item, with the report's path, and not passed back to the
        // caller.
        account_.write_failed(item, outputs_.root() / "exceptions.jsonl", st.failure());
    }
}

void ItemWriter::write_record(const WorkItem& item, const HierarchyRecord& record) {
    HierarchyManifest* manifest = outputs_.manifest();
    if (!manifest) return;
    if (Status written = manifest->write_hierarchy_record(record); !written) {
        account_.write_failed(item, outputs_.root() / "hierarchy.manifest.jsonl",
                              written.failure());
    }
}

void ItemWriter::source(const WorkItem& item, std::string_view state,
                        const std::vector<std::string>& reasons, bool record) {
    if (record) write_record(item, file_record(item, "source_" + item.extension, state));
    if (!reasons.empty()) {
        // Counted whenever there are reasons, whether or not the manifest line was written.
        ++partial_documents_;
        report(item, item.id, reasons);
    }
}

void ItemWriter::container(const WorkItem& archive, const std::string& format) {
    write_record(archive, file_record(archive, "container_" + format, kStateExpanded));
}

std::optional<WrittenItem> ItemWriter::item(const WorkItem& work, ItemRecord& record,
                                            std::uint64_t ordinal) {
    // Counted before any write, so an item whose folder cannot be written still counts here and in
    // items_written.
    ++per_type_[record.item_type];
    ++items_written_;
    // Every record names the file the item came from inside the input tree,
    // never the scratch copy a worker read.
    record.file_path = work.source;
    // This lineage supplies the id that the item's manifest line, report line, chunks and index
    // tag all use.
    const ItemLineage lineage = item_lineage(work, record.item_type, record.message_id, ordinal);
    // Stamped before item.json is written, so the file names its own
    // lineage id and its parent's.
    auto stamp = [&lineage](ItemDocument& doc) {
        stamp_lineage(doc, lineage.item_id, lineage.root_id, lineage.lineage_path,
                      lineage.container_parent_id, "derived_item", lineage.family_id);
    };
    const fs::path item_dir = item_directory(work.output_dir, record, ordinal);
    std::optional<ItemDocument> document;
    std::vector<fs::path> attachment_files;
    if (!config_.no_local_output) {
        if (config_.resume) {
            // A stopped run may have written part of this folder; attachment
            // names avoid files already there, so start it afresh.
            std::error_code ec;
            // The error is discarded, since a folder that does not exist yet is the usual case.
            fs::remove_all(item_dir, ec);
        }
        auto written = write_item_files(work.output_dir, record, ordinal, stamp);
        if (!written) {
            account_.write_failed(work, work.output_dir, written.failure());
            // Nothing further is written for this item: no manifest line, report, chunks or index
            // document.
            return std::nullopt;
        }
        document.emplace(std::move(written).value());
        for (const AttachmentInfo& a : document->attachments) {
            attachment_files.push_back(item_dir / a.path);
        }
    } else {
        // Only the in-memory document is stamped here; no file takes the stamp.
        document.emplace(build_item_document(record, attachment_infos_without_output(record)));
        stamp(*document);
    }
    const std::vector<std::string> reasons = incomplete_reasons(record);

    HierarchyRecord r;
    r.id = lineage.item_id;
    r.root_id = lineage.root_id;
    r.parent_id = work.id;
    r.kind = "item";
    r.name = item_node_name(record.subject, record.item_type, ordinal);
    r.source_path = work.source;
    r.relationship_type = "derived_item";
    // One less than the number of ids in the lineage path, so a path of three ids gives depth 2.
    r.depth = static_cast<std::uint32_t>(lineage.lineage_path.size() - 1);
    r.status = std::string(reasons.empty() ? kStateParsed : kStatePartial);
    if (document->metadata.dedupe_key) r.dedupe_key = *document->metadata.dedupe_key;
    r.family_id = lineage.family_id;
    // The item's folder as the manifest names it: below the output root,
    // with '/' between levels.
    r.item_dir = config_.no_local_output
                     ? std::string()
                     : item_dir.lexically_relative(outputs_.root()).generic_string();
    write_record(work, r);

    // Documents whose text was read only in part (encrypted, damaged, not
    // recognised) are listed with the reasons their reader noted.
    if (!reasons.empty()) {
        ++partial_documents_;
        if (config_.log_level >= LogLevel::warn) {
            std::string text;
            // Reasons are joined with "; ", so {"encrypted", "damaged"} prints "encrypted;
            // damaged".
            for (const std::string& reason : reasons) text += (text.empty() ? "" : "; ") + reason;
            print_err(fmt::format("Read in part: {} => {}", shown_path(work), text));
        }
        report(work, lineage.item_id, reasons);
    }
    // Items a resumed run already holds chunks for are not exported again, so chunks.rag.jsonl
    // gets no duplicates.
    if (BufferedWriter* rag = outputs_.rag(); rag && written_ids_.count(lineage.item_id) == 0) {
        if (auto st = export_item_chunks(*rag, *document, outputs_.temp_root()); !st) {
            account_.write_failed(work, outputs_.root() / "exports" / "chunks.rag.jsonl",
                                  st.failure());
        }
    }
    if (indexer_ && index_account_) {
        // The tag is registered before the submit so that an outcome, even an immediate one, finds
        // its pending entry.
        const std::uint64_t tag = index_account_->sent(work, lineage.item_id, lineage.lineage_path);
        // The document is moved into the indexer, and the return below uses only the lineage,
        // folder and attachment paths.
        if (!indexer_->submit(std::move(*document), tag, give_up_)) {
            // A refused submit means the indexer has stopped. It is settled at once as an index
            // error, which fails the item's file through the IndexAccount.
            index_account_->settle(IndexOutcome{
                tag, make_error(ErrorKind::index, "index error: the indexer has stopped")});
        }
    }
    return WrittenItem{lineage, item_dir, std::move(attachment_files)};
}

void ItemWriter::container_notes(const WorkItem& archive, const std::vector<Note>& notes) {
    const std::vector<std::string> reasons = exception_reasons(notes);
    if (!reasons.empty()) report(archive, archive.id, reasons);
}

void ItemWriter::failed(const WorkItem& item, const Error& error) {
    const std::string shown = shown_path(item);
    print_err(fmt::format("Failed: {} => {}", shown, error.message));
    account_.add(shown, error.message);
    // Lets a full disk stop the run rather than fail every later file the same way.
    account_.stop_if_out_of_space(error);
    if (writes_file_record(item)) {
        write_record(item, file_record(item, "source_" + item.extension, kStateFailed));
    }
    // The same failure reaches the report as a single reason built from the error.
    report(item, item.id, {failure_reason(error)});
}

void ItemWriter::interrupted(const WorkItem& item, bool begun) {
    if (writes_file_record(item)) {
        write_record(item, file_record(item, "source_" + item.extension, kStateInterrupted));
    }
    // Which line is written depends on begun: a mailbox stopped partway through is told that
    // --resume reads the rest, while an unread file is told that --resume reads it.
    report(item, item.id,
           {begun ? "interrupted: the run was stopped while this mailbox was read; --resume "
                    "reads the rest"
                  : "interrupted: the run was stopped before this file was read; --resume "
                    "reads it"});
}

void ItemWriter::unreadable_directory(const WorkItem& dir, const std::error_code& error) {
    const std::string reason = fmt::format("io: the directory cannot be read: {}", error.message());
    // Counted as a failure even though no file was read, because everything below the directory is
    // left out of the run.
    account_.add(shown_path(dir), reason);
    write_record(dir, file_record(dir, "directory", kStateFailed));
    ExceptionsReport* exceptions = outputs_.exceptions();
    if (!exceptions) return;
    // Written with the kind "directory" rather than a source_ kind, since the directory has no
    // extension.
    if (auto st = exceptions->write(dir.id, dir.source, "directory", {reason}); !st) {
        account_.write_failed(dir, outputs_.root() / "exceptions.jsonl", st.failure());
    }
}

void ItemWriter::skipped(const WorkItem& item, const std::string& reason) {
    // Marked skipped in the manifest, with the single reason in the report.
    write_record(item, file_record(item, "source_" + item.extension, kStateSkipped));
    report(item, item.id, {reason});
}

}  // namespace corvel
