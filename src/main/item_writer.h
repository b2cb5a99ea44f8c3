// Writes what the workers read: an item's folder and item.json, its
// manifest and report lines, its chunks and its index document; the lines
// of the files and containers items come from; the report of a file that
// failed. Runs on the driver thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "base/item_record.h"
#include "main/config.h"
#include "main/run_outputs.h"
#include "pipeline/work_item.h"

namespace corvel {

class Indexer;
class IndexAccount;

// An item as written: its lineage, its folder (named even without local
// output: its children's folders go below it), and the files that folder
// holds its attachments in, in attachment order (none without local output).
struct WrittenItem {
    ItemLineage lineage;
    std::filesystem::path item_dir;
    std::vector<std::filesystem::path> attachment_files;
};

class ItemWriter {
public:
    ItemWriter(const RunConfig& config, RunOutputs& outputs, FailureAccount& account,
               const std::unordered_set<std::string>& written_ids)
        : config_(config), outputs_(outputs), account_(account), written_ids_(written_ids) {}

    // Every item's document goes to `indexer`, counted in `account` until
    // it is acknowledged; `give_up` is asked while the index queue is full.
    void set_indexer(Indexer* indexer, IndexAccount* account, std::function<bool()> give_up) {
        indexer_ = indexer;
        index_account_ = account;
        give_up_ = std::move(give_up);
    }

    // The manifest line of a file read into items, parsed or partial
    // (unless not `record`: a part of a shared mailbox other than its
    // first); the reasons of a file read in part go to the report.
    void source(const WorkItem& item, std::string_view state,
                const std::vector<std::string>& reasons = {}, bool record = true);
    // The manifest line of an archive whose entries were unpacked.
    void container(const WorkItem& archive, const std::string& format);
    // One item of `work`, the `ordinal`-th; its lineage and the files its
    // attachments were saved in, or nothing when its folder could not be
    // written.
    std::optional<WrittenItem> item(const WorkItem& work, ItemRecord& record,
                                    std::uint64_t ordinal);
    // A file that failed: the console line, the account, its manifest line
    // and the report.
    void failed(const WorkItem& item, const Error& error);
    // A file left out by a limit: its manifest line and the report's line
    // naming the limit.
    void skipped(const WorkItem& item, const std::string& reason);
    // A top-level file the run was stopped before reading, or (`begun`)
    // a mailbox it stopped between batches.
    void interrupted(const WorkItem& item, bool begun = false);
    // A directory of the input tree that could not be read: its files are
    // not in the run, so it counts as a failure.
    void unreadable_directory(const WorkItem& dir, const std::error_code& error);
    // An archive's notes (damaged headers skipped, warnings, parts not
    // unpacked) as a report line of the archive.
    void container_notes(const WorkItem& archive, const std::vector<Note>& notes);

    std::uint64_t items_written() const { return items_written_; }
    // Documents read in part, their reasons in the exceptions report.
    std::uint64_t partial_documents() const { return partial_documents_; }
    const std::map<std::string, std::uint64_t>& per_type() const { return per_type_; }

private:
    void write_record(const WorkItem& item, const HierarchyRecord& record);
    HierarchyRecord file_record(const WorkItem& item, std::string kind,
                                std::string_view status) const;
    void report(const WorkItem& item, std::string_view id, const std::vector<std::string>& reasons);

    const RunConfig& config_;
    RunOutputs& outputs_;
    FailureAccount& account_;
    // A resumed run already holds these items' chunks.
    const std::unordered_set<std::string>& written_ids_;
    Indexer* indexer_ = nullptr;
    IndexAccount* index_account_ = nullptr;
    std::function<bool()> give_up_;
    std::uint64_t items_written_ = 0;
    std::uint64_t partial_documents_ = 0;
    std::map<std::string, std::uint64_t> per_type_;
};

}  // namespace corvel
