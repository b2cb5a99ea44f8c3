// The driver's per-item output path over synthetic mail records: item folder
// and item.json, lineage stamp, manifest line and chunk-export lines. Each
// size runs once (one iteration) so that bench/output_memory.sh can run one
// size per process and compare peak memory across sizes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/digest.h"
#include "output/buffered_writer.h"
#include "output/item_document.h"
#include "output/line_sort.h"
#include "output/manifest.h"
#include "output/output_order.h"
#include "output/rag_export.h"

namespace {

namespace fs = std::filesystem;
using namespace corvel;

// A new source (id, folder and manifest record) starts every 100 items.
constexpr std::uint64_t kItemsPerSource = 100;

// A mail of about 1.6 KB: new text, a quoted earlier message, every tenth
// with a 4 KiB attachment.
ItemRecord synthetic_record(std::uint64_t n) {
    ItemRecord r;
    r.item_type = "email";
    r.from = fmt::format("sender{}@example.org", n % 97);
    r.to = {fmt::format("rcpt{}@example.org", n % 13), "team@example.org"};
    r.subject = fmt::format("Quarterly report {} – Entwürfe", n);
    r.date = "Tue, 14 May 2024 10:00:00 +0200";
    r.message_id = fmt::format("<{}.msg@example.org>", n);
    // The two filler runs are 600 and 700 characters, which brings the body to the size the
    // comment above gives.
    r.body = fmt::format(
        "Hello team,\n\nplease find the numbers for week {} below. Revenue grew \"slightly\" and "
        "the\n"
        "backlog is down.\n\n{}\n\nOn Mon, 13 May 2024, Ann wrote:\n> Could you send the "
        "figures?\n{}\n",
        n, std::string(600, 'x'), std::string(700, 'q'));
    // n = 0, 10, 20, … carry one attachment of 4096 identical bytes.
    if (n % 10 == 0) {
        r.raw_attachments.push_back(
            RawAttachment{"report.pdf", std::vector<std::uint8_t>(4096, 0x25)});
    }
    r.file_path = "C:\\mail\\archive.pst";
    r.folder_path = "Top of Personal Folders/Inbox";
    // Three consecutive records share a thread id, e.g. n = 0, 1, 2 all get thread-0.
    r.thread_id = fmt::format("thread-{}", n / 3);
    return r;
}

// Owns a unique directory created by mkdtemp. The constructor throws if creation fails, and the
// destructor removes the whole tree, ignoring errors.
struct Sandbox {
    fs::path dir;
    Sandbox() {
        std::string templ = (fs::temp_directory_path() / "corvel-output-bench-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = templ;
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void run_items(benchmark::State& state, bool local_output) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    Sandbox sandbox;
    // The manifest and the export writer are created once, outside the loop, and shared by every
    // item and iteration.
    auto manifest = HierarchyManifest::create(sandbox.dir / "hierarchy.manifest.jsonl");
    fs::create_directories(sandbox.dir / "exports");
    auto rag = BufferedWriter::create(sandbox.dir / "exports/chunks.rag.jsonl");
    if (!manifest.ok() || !rag.ok()) {
        state.SkipWithError("cannot create output files");
        return;
    }
    std::uint64_t failures = 0;
    for (auto _ : state) {
        std::string source_id;
        fs::path source_dir;
        for (std::uint64_t n = 0; n < count; ++n) {
            // ordinal runs from 1 to 100 within a source. For example, n = 0 gives ordinal 1 of
            // box0, n = 100 gives ordinal 1 of box1, and n = 150 gives ordinal 51 of box1.
            const std::uint64_t ordinal = n % kItemsPerSource + 1;
            if (ordinal == 1) {
                // The source id is the SHA-1 of a string containing the box index. Its hierarchy
                // record, with no parent, is written only at ordinal 1.
                source_id = sha1_hex(fmt::format("|input_file|box{}.pst|0", n / kItemsPerSource));
                source_dir = sandbox.dir / fmt::format("box{}", n / kItemsPerSource);
                HierarchyRecord source{source_id,    source_id, std::nullopt,
                                       "source_pst", "box.pst", "box.pst",
                                       "root",       0,         "parsed"};
                (void)manifest->write_hierarchy_record(source);
            }
            const ItemRecord record = synthetic_record(n);
            ItemDocument doc;
            if (local_output) {
                // With local output the item folder and item.json are written. A failure is
                // counted and the item is dropped, so it gets no lineage, manifest line or chunk
                // lines.
                auto written = write_item_files(source_dir, record, ordinal);
                if (!written.ok()) {
                    ++failures;
                    continue;
                }
                doc = std::move(written).value();
            } else {
                // Without local output, the document is built in memory from the record and its
                // attachment infos.
                doc = build_item_document(record, attachment_infos_without_output(record));
            }
            // The item id hashes the source id with the ordinal, type and message id. The ordinal
            // is unique within a source, so the ids are unique within a run.
            Sha1 key;
            key.update(source_id);
            key.update(fmt::format("|item|{}|{}|{}|{}", ordinal, record.item_type,
                                   record.message_id, ordinal));
            std::string item_id = key.hex_digest();
            stamp_lineage(doc, item_id, source_id, {source_id, item_id}, source_id, "derived_item");
            // The item's line names source_id in the slot where the source record has
            // std::nullopt.
            HierarchyRecord line{item_id,   source_id,      source_id, "item",  record.subject,
                                 "box.pst", "derived_item", 1,         "parsed"};
            (void)manifest->write_hierarchy_record(line);
            if (!export_item_chunks(*rag, doc).ok()) ++failures;
        }
        (void)manifest->flush();
        (void)rag->flush();
    }
    // Failures are reported only after timing, and they mark the whole run as an error.
    if (failures) state.SkipWithError("write failures");
    state.SetItemsProcessed(static_cast<std::int64_t>(count * state.iterations()));
}

void BM_ItemOutput(benchmark::State& state) { run_items(state, true); }
void BM_ItemOutputNoLocal(benchmark::State& state) { run_items(state, false); }

BENCHMARK(BM_ItemOutput)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ItemOutputNoLocal)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Putting a finished run's manifest in order: lines of many files in the
// order parallel workers might have finished them (a fixed shuffle), sorted
// through spilled runs as a large run's would be.
void BM_SortManifest(benchmark::State& state) {
    const std::uint64_t count = static_cast<std::uint64_t>(state.range(0));
    // The directory name includes the count and any old copy is removed first, so no stale input
    // or output from a previous run remains.
    const fs::path dir = fs::temp_directory_path() / fmt::format("corvel-sort-bench-{}", count);
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        auto manifest = HierarchyManifest::create(dir / "in.jsonl");
        if (!manifest) {
            state.SkipWithError("cannot write the manifest");
            return;
        }
        // Ten items per file; files visited in a scrambled order.
        for (std::uint64_t n = 0; n < count; ++n) {
            // Ten consecutive n share one file number, scrambled by the multiply and taken modulo
            // count/10 + 1. The +1 keeps the modulus nonzero for counts below 10. For count =
            // 100000 the modulus is 10001, n = 0..9 give file 0, and n = 10..19 give file 344.
            const std::uint64_t file = (n / 10 * 2654435761u) % (count / 10 + 1);
            const std::string source =
                fmt::format("custodian{}/box{}/doc{}.docx", file % 7, file % 101, file);
            Sha1 id;
            id.update(fmt::format("{}|{}", source, n));
            // The file number, zero-padded to 40 digits, goes in the slot where run_items puts the
            // parent id.
            HierarchyRecord line{id.hex_digest(), "root",    fmt::format("{:040}", file),
                                 "item",          "Subject", source,
                                 "derived_item",  1,         "parsed"};
            (void)manifest->write_hierarchy_record(line);
        }
        (void)manifest->flush();
    }
    bool ok = true;
    for (auto _ : state) {
        // Each iteration rereads in.jsonl and writes out.jsonl, with scratch files in the same
        // directory, so the remove_all below clears everything.
        auto sorted = sort_lines(dir / "in.jsonl", UINT64_MAX, dir / "out.jsonl",
                                 manifest_order_key, {.scratch_dir = dir});
        // Once a sort fails, ok stays false.
        ok = ok && sorted.ok();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(count * state.iterations()));
    // The input size is read before the directory is removed below.
    state.SetBytesProcessed(
        static_cast<std::int64_t>(fs::file_size(dir / "in.jsonl") * state.iterations()));
    fs::remove_all(dir);
    // The failure is recorded after cleanup, so a failed sort still leaves no files behind.
    if (!ok) state.SkipWithError("sort failed");
}
BENCHMARK(BM_SortManifest)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
