// Indexing throughput: documents per second through the indexer thread's
// loop (batching, bulk body, HTTP, response evaluation) against the
// stand-in server of tests/standin, the client-side cost of the bulk body
// alone, and chunk-export lines per second for the same documents.
//
//   <build>/bench/elastic_bench --benchmark_counters_tabular=true
//
// The indexer figure is bounded by the python stand-in, not by the client;
// BM_BulkLines shows the client-side cost per document.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "elastic/bulk.h"
#include "elastic/indexer.h"
#include "output/buffered_writer.h"
#include "output/rag_export.h"
#include "standin.h"

namespace {

namespace fs = std::filesystem;
using namespace corvel;

// A mail of about 2 KB in three chunks, stamped like the driver does; every
// fourth one unpacked from a container (temporary path).
ItemDocument synthetic_document(std::uint64_t n, const fs::path& temp_root) {
    ItemRecord r;
    r.item_type = "email";
    r.from = fmt::format("sender{}@example.org", n % 97);
    r.to = {fmt::format("rcpt{}@example.org", n % 13), "team@example.org"};
    r.subject = fmt::format("Quarterly report {} – Entwürfe", n);
    r.date = "Tue, 14 May 2024 10:00:00 +0200";
    // Only odd n get a message id, so half the documents have none.
    if (n % 2) r.message_id = fmt::format("<{}.msg@example.org>", n);
    std::string body;
    for (int p = 0; p < 12; ++p) {
        body += fmt::format(
            "Paragraph {} of message {}: the figures for the week are attached, \"as agreed\".\n"
            "Revenue grew slightly and the backlog is down; details follow in the report.\n\n",
            p, n);
    }
    r.body = std::move(body);
    // n % 4 == 0 selects a path under temp_root, e.g. n = 0, 4, 8; every other n shares one fixed
    // archive path.
    r.file_path =
        n % 4 == 0 ? (temp_root / "corvel-Ab12Cd" / "mail.msg").string() : "/data/mail/archive.pst";
    r.folder_path = "Top of Personal Folders/Inbox";
    ItemDocument d = build_item_document(r, {});
    // The product is computed in 64 bits and printed as 40 lowercase hex digits with leading
    // zeros. Because the multiplier is odd, distinct n give distinct ids of the same width.
    const std::string id = fmt::format("{:040x}", n * 2654435761u);
    stamp_lineage(d, id, "root", {"root", id}, "root", "derived_item");
    return d;
}

std::vector<ItemDocument> documents(std::size_t count) {
    std::vector<ItemDocument> docs;
    docs.reserve(count);
    // The temp root /out/temp is the same one BM_ChunkExport passes to export_item_chunks.
    for (std::size_t i = 0; i < count; ++i) docs.push_back(synthetic_document(i, "/out/temp"));
    return docs;
}

void BM_IndexerAgainstStandIn(benchmark::State& state) {
    corvel::testing::StandIn server({"--index-exists", "corvel-items"});
    if (!server.running()) {
        state.SkipWithError("stand-in server did not start");
        return;
    }
    ElasticSettings settings;
    settings.base_url = server.url();
    // The Arg (200 or 1000) becomes the bulk size, so the two runs compare batching over the same
    // 2000 documents.
    settings.bulk_size = static_cast<std::uint64_t>(state.range(0));
    const std::size_t count = 2000;
    const auto docs = documents(count);
    std::uint64_t indexed = 0;
    for (auto _ : state) {
        // A fresh queue is filled and closed outside the timed region on every iteration, so the
        // measured time covers run_indexer alone.
        state.PauseTiming();
        IndexQueue queue;
        for (const auto& d : docs) queue.send(d);
        queue.close();
        state.ResumeTiming();
        IndexerStats stats = run_indexer(settings, queue);
        // indexed accumulates over all iterations. kIsRate divides it by the measured time, giving
        // documents per second.
        indexed += stats.indexed;
        if (stats.failed != 0) state.SkipWithError("documents failed");
    }
    state.counters["docs/s"] =
        benchmark::Counter(static_cast<double>(indexed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IndexerAgainstStandIn)
    ->Arg(200)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BulkLines(benchmark::State& state) {
    const auto docs = documents(2000);
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& d : docs) {
            // Each document becomes an action line plus its JSON source, each ending in a newline,
            // and bytes sums both lines.
            std::string lines = action_line("corvel-items", d.metadata.lineage_id);
            lines += '\n';
            lines += document_value(d).dump();
            lines += '\n';
            bytes += lines.size();
            benchmark::DoNotOptimize(lines);
        }
    }
    // The rate is iterations × 2000 documents over the measured time.
    state.counters["docs/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * docs.size()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_BulkLines)->Unit(benchmark::kMillisecond);

void BM_ChunkExport(benchmark::State& state) {
    const auto docs = documents(2000);
    // mkdtemp replaces the trailing XXXXXX inside templ's own buffer, so templ then names the
    // created directory.
    std::string templ = (fs::temp_directory_path() / "corvel-elastic-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const fs::path dir = templ;
    std::uint64_t lines = 0;
    for (auto _ : state) {
        auto writer = BufferedWriter::create(dir / "chunks.rag.jsonl");
        if (!writer) {
            state.SkipWithError("cannot create export file");
            break;
        }
        for (const auto& d : docs) {
            if (!export_item_chunks(*writer, d, "/out/temp").ok())
                state.SkipWithError("export failed");
            // The count is one line per chunk, or one for a document without chunks, e.g. a
            // three-chunk mail adds 3.
            lines += d.metadata.chunks.empty() ? 1 : d.metadata.chunks.size();
        }
        (void)writer->flush();
    }
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    fs::remove_all(dir, ec);
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkExport)->Unit(benchmark::kMillisecond);

}  // namespace
