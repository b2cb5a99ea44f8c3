#include "main/duplicates.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_set>

#include "base/console.h"
#include "base/digest.h"
#include "base/paths.h"
#include "base/posix_file.h"
#include "elastic/indexer.h"
#include "main/index_account.h"
#include "output/item_document.h"
#include "output/json_fields.h"

namespace corvel {

namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Lowercase hex of exactly the array's size, as lineage ids and keys are
// written; byte order then sorts as the text does.
template <std::size_t N>
bool from_hex(std::string_view text, std::array<std::uint8_t, N>& out) {
    if (text.size() != 2 * N) return false;
    for (std::size_t i = 0; i < N; ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

template <std::size_t N>
std::string hex_text(const std::array<std::uint8_t, N>& bytes) {
    return to_hex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

// The item lines of the manifest, one at a time, with what duplicates need.
struct ItemLine {
    std::string id, key, family_id, item_dir, root_id, source_path;
};

// Unreadable lines are passed over: a line a crash tore is cut off by the
// resumed run before it gets here. A repeated field counts with its last
// value, as a parsed document keeps it.
void each_item_line(const fs::path& manifest, const std::function<void(const ItemLine&)>& visit) {
    std::ifstream in(manifest, std::ios::binary);
    JsonFields fields{"kind",     "id",      "dedupe_key", "family_id",
                      "item_dir", "root_id", "source_path"};
    std::string text;
    while (std::getline(in, text)) {
        if (!fields.read(text) || fields[0] != "item") continue;
        if (fields[2].empty() || fields[3].empty()) continue;
        visit(ItemLine{fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]});
    }
}

// What a duplicate keeps with --dedupe: its headers, keys and lineage, not
// its text or files; the master holds those.
void make_small(ItemDocument& doc) {
    doc.content.clear();
    doc.metadata.chunks.clear();
    doc.attachments.clear();
}

// The path the run shows a file by: the input as given, then the path
// below it (a single input file is shown as given).
std::string shown_source(const RunConfig& config, const std::string& source_path) {
    std::error_code ec;
    if (!fs::is_directory(config.input_dir, ec)) return config.input_dir;
    std::string shown = config.input_dir;
    if (!shown.empty() && shown.back() != '/') shown.push_back('/');
    return shown + source_path;
}

}  // namespace

std::set<std::string> read_index_pending(const fs::path& output_root) {
    std::set<std::string> ids;
    std::ifstream in(output_root / kIndexPendingFile, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        // Only whole ids: a line a crash tore names nothing.
        DuplicateFinder::Id id;
        if (from_hex(line, id)) ids.insert(std::move(line));
    }
    return ids;
}

Status write_index_pending(const fs::path& output_root, const std::set<std::string>& ids) {
    const fs::path path = output_root / kIndexPendingFile;
    if (ids.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) return make_error(ErrorKind::io, ec.message());
        return {};
    }
    std::string text;
    for (const std::string& id : ids) text += id + "\n";
    return replace_file(path, text);
}

std::set<std::string> DuplicateFinder::duplicate_ids() const {
    std::set<std::string> ids;
    for (const auto& entry : masters_) ids.insert(hex_text(entry.first));
    return ids;
}

bool DuplicateFinder::add(std::string_view id, std::string_view key, std::string_view family_id) {
    Entry e;
    if (!from_hex(id, e.id) || !from_hex(key, e.key) || !from_hex(family_id, e.family)) {
        return false;
    }
    entries_.push_back(e);
    return true;
}

void DuplicateFinder::decide() {
    // Family heads first: the smallest head of each key is its master.
    std::unordered_map<Key, Id, Hash> head_master;
    for (const Entry& e : entries_) {
        if (e.family != e.id) continue;
        auto [it, added] = head_master.try_emplace(e.key, e.id);
        if (!added && e.id < it->second) it->second = e.id;
    }
    std::unordered_set<Id, Hash> duplicate_families;
    for (const Entry& e : entries_) {
        if (e.family == e.id && head_master.at(e.key) != e.id) duplicate_families.insert(e.id);
    }
    head_master.clear();
    // What stays: the master heads and every member of their families. Each
    // duplicate points at the smallest kept copy of its key.
    std::unordered_map<Key, Id, Hash> kept;
    for (const Entry& e : entries_) {
        if (duplicate_families.count(e.family) != 0) continue;
        auto [it, added] = kept.try_emplace(e.key, e.id);
        if (!added && e.id < it->second) it->second = e.id;
    }
    std::unordered_set<Key, Hash> keys;
    for (const Entry& e : entries_) {
        if (duplicate_families.count(e.family) == 0) continue;
        auto master = kept.find(e.key);
        // A member whose content no kept family holds stays: nothing else
        // shows it.
        if (master == kept.end() || master->second == e.id) continue;
        masters_[e.id] = master->second;
        keys.insert(e.key);
    }
    keys_ = keys.size();
    std::vector<Entry>().swap(entries_);
}

std::optional<std::string> DuplicateFinder::duplicate_of(std::string_view id) const {
    Id key;
    if (!from_hex(id, key)) return std::nullopt;
    auto it = masters_.find(key);
    if (it == masters_.end()) return std::nullopt;
    return hex_text(it->second);
}

DuplicateCounts mark_duplicates(const RunConfig& config, RunOutputs& outputs,
                                FailureAccount& account, const DuplicateIndexing& index) {
    outputs.flush(account);
    const fs::path manifest = outputs.root() / "hierarchy.manifest.jsonl";
    DuplicateFinder finder;
    each_item_line(manifest,
                   [&](const ItemLine& item) { finder.add(item.id, item.key, item.family_id); });
    finder.decide();
    DuplicateCounts counts{finder.duplicates(), finder.keys()};

    auto failed = [&account](const fs::path& file, const std::string& why) {
        print_err(fmt::format("Duplicate marking error {}: {}", display_path(file), why));
        account.output_failed();
    };
    // With --dedupe the small documents replace the whole ones the index
    // holds. Those an earlier run over this output did not get into the
    // index are sent again, marked or not; every one that may be sent is
    // listed before the first goes, so that a run killed meanwhile leaves
    // them for the next one.
    const bool resend = config.dedupe && index.indexer && index.account;
    std::set<std::string> pending;
    if (resend) {
        pending = read_index_pending(outputs.root());
        std::set<std::string> listed = finder.duplicate_ids();
        if (auto st = write_index_pending(outputs.root(), listed); !st) {
            failed(outputs.root() / kIndexPendingFile, st.error());
        }
        counts.resent = true;
    }
    if (counts.duplicates == 0) return counts;
    auto send = [&](ItemDocument doc, const ItemLine& item) {
        const std::uint64_t tag = index.account->sent_duplicate(
            item.id, item.root_id, shown_source(config, item.source_path));
        if (!index.indexer->submit(std::move(doc), tag, index.give_up)) {
            index.account->settle(IndexOutcome{
                tag, make_error(ErrorKind::index, "index error: the indexer has stopped")});
        }
    };
    each_item_line(manifest, [&](const ItemLine& item) {
        const std::optional<std::string> master = finder.duplicate_of(item.id);
        if (!master || item.item_dir.empty() || config.no_local_output) return;
        const fs::path dir = outputs.root() / fs::path(item.item_dir);
        const fs::path json_path = dir / "item.json";
        std::string text;
        {
            auto file = open_for_reading(json_path);
            auto bytes = file ? read_all(file->fd.get(), file->size)
                              : Result<std::vector<std::uint8_t>>(file.failure());
            if (!bytes) return failed(json_path, "cannot be read");
            text.assign(bytes->begin(), bytes->end());
        }
        // Without --dedupe only the one field is new: put in place, the
        // document need not be read and written whole.
        if (!config.dedupe) {
            // Marked so already (an update's unchanged files): nothing to
            // write, and nothing to send again without --dedupe.
            if (item_json_marks_duplicate_of(text, *master)) return;
            if (auto patched = item_json_with_duplicate_of(text, *master)) {
                if (auto st = replace_file(json_path, *patched); !st) {
                    return failed(json_path, st.error());
                }
                return;
            }
        }
        auto doc = parse_item_json(text);
        if (!doc) return failed(json_path, doc.error());
        // Marked so already (an update's unchanged files): left as it is.
        std::error_code exists_ec;
        if (doc->metadata.duplicate_of == *master &&
            (!config.dedupe ||
             (doc->content.empty() && doc->metadata.chunks.empty() && doc->attachments.empty() &&
              !fs::exists(dir / "attachments", exists_ec)))) {
            if (resend && pending.count(item.id) != 0) send(std::move(doc).value(), item);
            return;
        }
        doc->metadata.duplicate_of = *master;
        if (config.dedupe) {
            make_small(*doc);
            std::error_code ec;
            fs::remove_all(dir / "attachments", ec);
            if (ec) return failed(dir / "attachments", ec.message());
        }
        if (auto st = replace_file(json_path, item_json(*doc)); !st) {
            return failed(json_path, st.error());
        }
        // With --dedupe the small document replaces, under the same id, the
        // whole one the index holds; without it the index keeps each item
        // as sent once, and collapses copies on dedupe_key.
        if (resend) send(std::move(doc).value(), item);
    });
    if (config.dedupe && outputs.rag()) {
        auto keep = [&finder](std::string_view text) {
            const nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
            if (!line.is_object()) return true;
            auto meta = line.find("metadata");
            if (meta == line.end() || !meta->is_object()) return true;
            auto id = meta->find("lineage_id");
            return id == meta->end() || !id->is_string() ||
                   !finder.duplicate_of(id->get<std::string>());
        };
        if (auto st = outputs.filter_export(keep); !st) {
            failed(outputs.root() / "exports" / "chunks.rag.jsonl", st.error());
        }
    }
    return counts;
}

}  // namespace corvel
