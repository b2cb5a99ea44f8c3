#include "main/index_account.h"

#include <fmt/format.h>

#include "base/console.h"
#include "base/paths.h"

namespace corvel {

std::uint64_t IndexAccount::sent(const WorkItem& work, const std::string& item_id,
                                 const std::vector<std::string>& lineage_path) {
    const std::uint64_t tag = next_tag_++;
    Pending p;
    // Not a work item: an id no work item has, in the tree of its item.
    p.document.id = "index:" + item_id;
    p.document.root_id = work.root_id;
    p.document.lineage_path = lineage_path;
    p.shown = display_path(work.path);
    roots_.hold_document(p.document);
    pending_.emplace(tag, std::move(p));
    return tag;
}

std::uint64_t IndexAccount::sent_duplicate(const std::string& item_id, const std::string& root_id,
                                           std::string shown) {
    const std::uint64_t tag = next_tag_++;
    Pending p;
    p.document.id = "index:" + item_id;
    p.document.root_id = root_id;
    p.shown = std::move(shown);
    p.held = false;
    open_duplicates_.insert(item_id);
    pending_.emplace(tag, std::move(p));
    return tag;
}

void IndexAccount::settle(const IndexOutcome& outcome) {
    auto it = pending_.find(outcome.tag);
    if (it == pending_.end()) return;
    Pending p = std::move(it->second);
    pending_.erase(it);
    if (!p.held) {
        // Its file is done; a duplicate cut off by the stop is left for a
        // resumed run to send, one refused fails its file as any document.
        if (!outcome.error) {
            open_duplicates_.erase(p.document.id.substr(6));
            return;
        }
        if (outcome.error->kind == ErrorKind::interrupted) return;
    }
    if (outcome.error && outcome.error->kind == ErrorKind::interrupted) {
        interrupted_roots_.insert(p.document.root_id);
    } else if (outcome.error) {
        // One line and one entry per file, however many of its items failed.
        if (failed_files_.insert(p.shown).second) {
            print_err(fmt::format("Failed: {} => {}", p.shown, outcome.error->message));
            account_.add(p.shown, outcome.error->message);
        }
        refused_.push_back({p.document.id.substr(6), p.shown, outcome.error->message});
    }
    if (p.held) roots_.settle_document(p.document, !outcome.error);
}

std::uint64_t IndexAccount::unfinished_files() const {
    std::unordered_set<std::string> roots = interrupted_roots_;
    for (const auto& entry : pending_) {
        if (entry.second.held) roots.insert(entry.second.document.root_id);
    }
    return roots.size();
}

void IndexAccount::write_exceptions(RunOutputs& outputs) {
    ExceptionsReport* report = outputs.exceptions();
    if (report == nullptr) return;
    for (const Refused& r : refused_) {
        if (auto st = report->write(r.id, r.shown, "index", {r.reason}); !st) {
            print_err(st.error());
        }
    }
    refused_.clear();
}

}  // namespace corvel
