#include "main/update.h"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/console.h"
#include "base/paths.h"
#include "base/posix_file.h"
#include "elastic/index_requests.h"
#include "elastic/indexer.h"
#include "main/discovery.h"
#include "main/duplicates.h"
#include "main/file_states.h"
#include "main/indexing.h"
#include "main/output_claims.h"
#include "main/run_identity.h"
#include "main/run_journal.h"
#include "main/shard.h"
#include "main/supervisor.h"
#include "output/buffered_writer.h"
#include "output/item_document.h"
#include "output/json_fields.h"
#include "pipeline/work_item.h"

namespace corvel {

namespace fs = std::filesystem;
using Counts = RunConfig::UpdateCounts;

namespace {

constexpr std::string_view kPendingHeader = "corvel update";

struct Pending {
    bool ingesting = false;
    Counts counts;
    std::unordered_set<std::string> keep;
};

// "corvel update removing|ingesting U C N R", then one kept file id a line.
std::optional<Pending> read_pending(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line) || !line.starts_with(kPendingHeader)) return std::nullopt;
    std::istringstream head(line.substr(kPendingHeader.size()));
    std::string state;
    Pending p;
    if (!(head >> state >> p.counts.unchanged >> p.counts.changed >> p.counts.added >>
          p.counts.removed) ||
        (state != "removing" && state != "ingesting")) {
        return std::nullopt;
    }
    p.ingesting = state == "ingesting";
    while (std::getline(in, line)) {
        if (!line.empty()) p.keep.insert(line);
    }
    return p;
}

Status write_pending(const fs::path& path, const Pending& p) {
    std::vector<std::string> ids(p.keep.begin(), p.keep.end());
    std::sort(ids.begin(), ids.end());
    std::string text =
        fmt::format("{} {} {} {} {} {}\n", kPendingHeader, p.ingesting ? "ingesting" : "removing",
                    p.counts.unchanged, p.counts.changed, p.counts.added, p.counts.removed);
    for (const std::string& id : ids) text += id + "\n";
    return replace_file(path, text);
}

// The value of a string field of one of the program's own JSON lines, found
// without parsing the line: keys and ids are plain, and a quote inside any
// string value is escaped, so `"key":"` is found only as the key itself.
std::string_view string_field(std::string_view line, std::string_view key) {
    const std::string pattern = fmt::format("\"{}\":\"", key);
    const std::size_t at = line.find(pattern);
    if (at == std::string_view::npos) return {};
    const std::size_t start = at + pattern.size();
    const std::size_t end = line.find('"', start);
    return end == std::string_view::npos ? std::string_view() : line.substr(start, end - start);
}

struct TreeFile {
    std::string id;
    std::string stamp;
};

// The top-level files a run of `config` reads, as the run finds them.
std::vector<TreeFile> tree_files(const RunConfig& config) {
    std::vector<TreeFile> files;
    const fs::path root = config.output_dir;
    OutputClaims claims(root);
    discover_files(
        config, root,
        [&](FoundFile&& found) {
            WorkItem item = make_top_level_item(found.path, found.rel_text, root, found.extension);
            if (config.shard && !in_shard(item.id, *config.shard)) return;
            claims.claim(item);
            files.push_back(
                {item.id, file_stamp(item.path, item.output_dir.lexically_relative(root))});
        },
        [](const FoundFile&, NotTaken) {}, {}, /*report=*/false);
    return files;
}

// What the manifest says about the files an output holds.
struct ManifestView {
    // Files read, or begun, by an earlier run (not those it left out).
    std::unordered_set<std::string> read_roots;
    struct Item {
        std::string id, root_id, item_dir;
    };
    std::vector<Item> items;
    std::unordered_map<std::string, std::string> root_of;
    DuplicateFinder duplicates;
};

void read_manifest(const fs::path& path, ManifestView& view) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    JsonFields field{"id", "root_id", "kind", "status", "dedupe_key", "family_id", "item_dir"};
    while (std::getline(in, text)) {
        if (!field.read(text)) continue;
        const std::string &id = field[0], &root = field[1], &kind = field[2];
        if (kind != "item") {
            if (id == root && kind != "directory" && field[3] != kStateSkipped) {
                view.read_roots.insert(id);
            }
            continue;
        }
        view.root_of[id] = root;
        view.duplicates.add(id, field[4], field[5]);
        view.items.push_back({id, root, field[6]});
    }
    view.duplicates.decide();
}

// A folder the manifest names below the output root, never above it.
bool safe_relative(const fs::path& rel) {
    if (rel.empty() || rel.is_absolute()) return false;
    return std::none_of(rel.begin(), rel.end(), [](const fs::path& p) { return p == ".."; });
}

// Keeps the whole lines of `path` that `keep` accepts, through a copy put in
// place by rename. Returns the size the file then has (0 when missing).
Result<std::uint64_t> filter_lines(const fs::path& path,
                                   const std::function<bool(std::string_view)>& keep) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::uint64_t{0};
    const fs::path part = path.string() + ".part";
    std::uint64_t kept = 0;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return make_error(ErrorKind::io, fmt::format("cannot read {}", display_path(path)));
        auto out = BufferedWriter::create(part);
        if (!out) return out.failure();
        std::string line;
        while (std::getline(in, line)) {
            // A torn last line belongs to a file that was not finished.
            if (in.eof()) break;
            if (!keep(line)) continue;
            line.push_back('\n');
            if (auto st = out->write(line); !st) return st.failure();
            kept += line.size();
        }
        if (in.bad())
            return make_error(ErrorKind::io, fmt::format("cannot read {}", display_path(path)));
        if (auto st = out->flush(); !st) return st.failure();
    }
    fs::rename(part, path, ec);
    if (ec)
        return make_error(ErrorKind::io, fmt::format("{}: {}", display_path(path), ec.message()));
    return kept;
}

// For the tests of a kill while an update removes: the process ends at
// once, as by SIGKILL, at the named step. Only test builds have it.
void die_at([[maybe_unused]] std::string_view step) {
#ifdef CORVEL_TEST_HOOKS
    const char* wanted = std::getenv("CORVEL_TEST_KILL_UPDATE_AT");
    if (wanted != nullptr && step == wanted) ::raise(SIGKILL);
#endif
}

// Removes what the output holds of every file but those `pending` keeps,
// then writes the journal of the kept files and marks the update as
// ingesting. Each step can be done again after a kill: the index and the
// folders first, while the manifest still names them.
std::optional<int> remove_all_but(RunConfig& config, Pending pending, ManifestView view) {
    const fs::path out = config.output_dir;
    const fs::path manifest = out / "hierarchy.manifest.jsonl";
    const std::unordered_set<std::string>& keep = pending.keep;
    auto kept_root = [&](const std::string& root) { return keep.count(root) != 0; };

    if (config.elastic) {
        std::vector<std::string> ids;
        for (const auto& item : view.items) {
            if (!kept_root(item.root_id)) ids.push_back(item.id);
        }
        if (!ids.empty()) {
            if (auto failure = elastic_preflight(config.elastic->url, config.elastic->index,
                                                 http_limits(*config.elastic))) {
                print_err(fmt::format("Elasticsearch preflight check failed: {}", *failure));
                return 3;
            }
            const DeleteOutcome deleted =
                delete_documents(elastic_settings(*config.elastic, config.verbose()), ids);
            if (!deleted.failures.empty()) {
                constexpr std::size_t kShown = 15;
                for (std::size_t i = 0; i < deleted.failures.size() && i < kShown; ++i) {
                    print_err(fmt::format("Elasticsearch delete failed: {}", deleted.failures[i]));
                }
                if (deleted.failures.size() > kShown) {
                    print_err(fmt::format("  ... ({} more)", deleted.failures.size() - kShown));
                }
                print_err(fmt::format(
                    "Update stopped: the index {} still holds documents of removed or changed "
                    "files; nothing else was changed. Run --update again once it takes deletes",
                    config.elastic->index));
                return 1;
            }
        }
    }

    std::error_code ec;
    for (const auto& item : view.items) {
        if (kept_root(item.root_id) || item.item_dir.empty()) continue;
        const fs::path rel(item.item_dir);
        if (!safe_relative(rel)) continue;
        fs::remove_all(out / rel, ec);
        if (ec) {
            print_err(fmt::format("Update could not remove {}: {}", display_path(out / rel),
                                  ec.message()));
            return 4;
        }
        // Folders left empty go too, as a clean run never makes them.
        for (fs::path dir = (out / rel).parent_path(); dir != out && dir.has_relative_path();
             dir = dir.parent_path()) {
            if (!fs::is_directory(dir, ec) || !fs::is_empty(dir, ec) || !fs::remove(dir, ec)) {
                break;
            }
        }
    }
    ec.clear();
    die_at("folders");
    // A kept item whose master goes is no duplicate of it any more; the run
    // marks again what still is one once it has read the new files.
    if (!config.no_local_output) {
        for (const auto& item : view.items) {
            if (!kept_root(item.root_id) || item.item_dir.empty()) continue;
            const std::optional<std::string> master = view.duplicates.duplicate_of(item.id);
            if (!master || kept_root(view.root_of[*master])) continue;
            const fs::path json_path = out / item.item_dir / "item.json";
            std::ifstream in(json_path, std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            auto doc = parse_item_json(text);
            if (!doc) continue;
            doc->metadata.duplicate_of.reset();
            if (auto st = replace_file(json_path, item_json(*doc)); !st) {
                print_err(fmt::format("Update could not rewrite {}: {}", display_path(json_path),
                                      st.error()));
                return 4;
            }
        }
    }

    std::unordered_set<std::string> kept_ids;
    auto manifest_size = filter_lines(manifest, [&](std::string_view line) {
        if (!kept_root(std::string(string_field(line, "root_id")))) return false;
        kept_ids.insert(std::string(string_field(line, "id")));
        return true;
    });
    die_at("manifest");
    const fs::path exceptions = out / "exceptions.jsonl";
    Result<std::uint64_t> exceptions_size = std::uint64_t{0};
    if (manifest_size) {
        exceptions_size = filter_lines(exceptions, [&](std::string_view line) {
            return kept_ids.count(std::string(string_field(line, "id"))) != 0;
        });
    }
    const fs::path chunks = out / "exports" / "chunks.rag.jsonl";
    Result<std::uint64_t> chunks_size = std::uint64_t{0};
    if (manifest_size && exceptions_size) {
        chunks_size = filter_lines(chunks, [&](std::string_view line) {
            return kept_root(std::string(string_field(line, "lineage_root_id")));
        });
    }
    for (const auto* failed : {&manifest_size, &exceptions_size, &chunks_size}) {
        if (!*failed) {
            print_err(
                fmt::format("Update could not prepare {}: {}", display_path(out), failed->error()));
            return 4;
        }
    }

    const fs::path journal_path = out / "run.journal";
    const JournalState journal = read_run_journal(journal_path);
    std::vector<std::string> finished(keep.begin(), keep.end());
    std::sort(finished.begin(), finished.end());
    const fs::path new_journal = out / "run.journal.part";
    const std::string identity =
        journal.identity.empty() ? identity_line(config) : journal.identity;
    Status written = write_finished_journal(new_journal, identity, finished, journal.stamps,
                                            *manifest_size, *chunks_size, *exceptions_size);
    if (written) {
        fs::rename(new_journal, journal_path, ec);
        if (ec) written = make_error(ErrorKind::io, ec.message());
    }
    // Files an earlier run set aside after they crashed it are tried again,
    // as a clean run would.
    fs::remove(out / kCrashedFile, ec);
    pending.ingesting = true;
    if (written) written = write_pending(out / kUpdatePendingFile, pending);
    if (!written) {
        print_err(fmt::format("Update could not prepare {}: {}", display_path(journal_path),
                              written.error()));
        return 4;
    }
    die_at("journal");
    config.resume = true;
    config.update_counts = pending.counts;
    return std::nullopt;
}

}  // namespace

std::optional<int> prepare_update(RunConfig& config) {
    if (!config.update && !config.resume) return std::nullopt;
    const fs::path out = config.output_dir;
    const fs::path pending_path = out / kUpdatePendingFile;
    std::optional<Pending> pending = read_pending(pending_path);
    if (!config.update) {
        // --resume of an update: its counts, and the removal when a kill
        // cut it short.
        if (!pending) return std::nullopt;
        config.update_counts = pending->counts;
        if (pending->ingesting) return std::nullopt;
        ManifestView view;
        read_manifest(out / "hierarchy.manifest.jsonl", view);
        return remove_all_but(config, std::move(*pending), std::move(view));
    }
    // The run itself reports a missing input, or one the output would be.
    std::error_code ec;
    const fs::file_status input = fs::symlink_status(config.input_dir, ec);
    if (ec || input.type() == fs::file_type::not_found ||
        output_place(config.input_dir, config.output_dir) == OutputPlace::same) {
        return std::nullopt;
    }
    const std::vector<TreeFile> tree = tree_files(config);
    if (!fs::is_directory(out, ec) || fs::is_empty(out, ec)) {
        // Nothing to update: every file is new.
        config.update_counts = Counts{0, 0, tree.size(), 0};
        return std::nullopt;
    }
    const fs::path journal_path = out / "run.journal";
    if (!fs::exists(journal_path, ec) && !fs::exists(out / "hierarchy.manifest.jsonl", ec)) {
        print_err(fmt::format(
            "Cannot update {}: it is not empty and holds no run's output; choose the output "
            "directory of an earlier run",
            display_path(out)));
        return 3;
    }
    JournalState journal = read_run_journal(journal_path);
    if (!journal.identity.empty()) {
        const std::string differences = identity_differences(journal.identity, config);
        if (!differences.empty()) {
            print_err(fmt::format(
                "Cannot update {}: it holds the output of another run ({}); update with that "
                "run's input and options, or start afresh with --overwrite",
                display_path(out), differences));
            return 3;
        }
    }

    Pending next;
    for (const TreeFile& file : tree) {
        const auto stamp = journal.stamps.find(file.id);
        if (stamp == journal.stamps.end() || file.stamp.empty() || stamp->second != file.stamp) {
            continue;
        }
        // A removal cut short keeps no more than it meant to.
        if (pending && pending->keep.count(file.id) == 0) continue;
        next.keep.insert(file.id);
    }
    ManifestView view;
    read_manifest(out / "hierarchy.manifest.jsonl", view);
    if (config.dedupe) {
        // A duplicate kept small whose master goes may be no duplicate in
        // the new tree, and its text is gone: its file is read again.
        for (bool dropped = true; dropped;) {
            dropped = false;
            for (const auto& item : view.items) {
                if (next.keep.count(item.root_id) == 0) continue;
                const std::optional<std::string> master = view.duplicates.duplicate_of(item.id);
                if (master && next.keep.count(view.root_of[*master]) == 0) {
                    next.keep.erase(item.root_id);
                    dropped = true;
                }
            }
        }
    }
    std::unordered_set<std::string> known = std::move(journal.finished_roots);
    known.insert(view.read_roots.begin(), view.read_roots.end());
    std::unordered_set<std::string> present;
    for (const TreeFile& file : tree) {
        present.insert(file.id);
        if (next.keep.count(file.id) != 0) {
            ++next.counts.unchanged;
        } else if (known.count(file.id) != 0) {
            ++next.counts.changed;
        } else {
            ++next.counts.added;
        }
    }
    for (const std::string& id : known) {
        if (present.count(id) == 0) ++next.counts.removed;
    }
    if (auto st = write_pending(pending_path, next); !st) {
        print_err(
            fmt::format("Update could not write {}: {}", display_path(pending_path), st.error()));
        return 4;
    }
    return remove_all_but(config, std::move(next), std::move(view));
}

}  // namespace corvel
