// Mailbox streaming throughput: runs stream_pst over every .pst file of a
// directory (CORVEL_PST_BENCH_DIR, default the sample mailboxes) with a sink
// that only counts, the way the driver consumes batches one at a time.
// bench/pst_bench.sh runs it under /usr/bin/time -v for peak memory.
// The part benchmarks show what a shard pays for a mailbox shared between
// shards: the walk of the whole index alone, and each of N parts read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pst/pst_extract.h"

namespace {

class CountingSink final : public corvel::MailboxSink {
public:
    void progress(std::string) override {}
    void batch(std::vector<corvel::ItemRecord> items, std::uint64_t, bool final) override {
        items_ += items.size();
        for (const auto& item : items) {
            bytes_ += item.body.size() + item.body_html.size();
            for (const auto& a : item.raw_attachments) bytes_ += a.data.size();
        }
        if (final) ++mailboxes_;
    }
    void problem(std::string) override {}
    std::uint64_t items_ = 0, bytes_ = 0, mailboxes_ = 0;
};

// Reads part `part` of each mailbox; with `walk_only` no message is read
// after the walk of the index, so only that walk is timed.
class PartSink final : public corvel::MailboxSink {
public:
    PartSink(CountingSink& inner, corvel::MailboxPart part, bool walk_only)
        : inner_(inner), part_(part), walk_only_(walk_only) {}
    void progress(std::string) override {}
    void batch(std::vector<corvel::ItemRecord> items, std::uint64_t offset, bool final) override {
        inner_.batch(std::move(items), offset, final);
    }
    void problem(std::string) override {}
    bool reading(corvel::MailboxPass pass, std::uint64_t) override {
        return !walk_only_ || pass == corvel::MailboxPass::Scan;
    }
    std::optional<corvel::MailboxPart> part() const override { return part_; }

private:
    CountingSink& inner_;
    corvel::MailboxPart part_;
    bool walk_only_;
};

std::vector<std::filesystem::path> mailboxes() {
    const char* dir = std::getenv("CORVEL_PST_BENCH_DIR");
    const std::filesystem::path root =
        dir != nullptr ? std::filesystem::path(dir)
                       : std::filesystem::path(CORVEL_SHARED_DIR) / "corpus" / "pst";
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        if (entry.path().extension() == ".pst") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

void BM_StreamPstDirectory(benchmark::State& state) {
    const auto files = mailboxes();
    if (files.empty()) {
        state.SkipWithError("no .pst files (set CORVEL_PST_BENCH_DIR)");
        return;
    }
    std::atomic<std::uint64_t> failed{0}, pst_items{0};
    const corvel::PstRuntimeCounters counters{&failed, &pst_items};
    CountingSink sink;
    for (auto _ : state) {
        for (const auto& file : files) corvel::stream_pst(file, file.string(), sink, counters);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sink.items_));
    state.SetBytesProcessed(static_cast<std::int64_t>(sink.bytes_));
    state.counters["mailboxes"] = static_cast<double>(sink.mailboxes_);
    state.counters["items"] = static_cast<double>(sink.items_);
    state.counters["failed"] = static_cast<double>(failed.load());
}
BENCHMARK(BM_StreamPstDirectory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every part of each mailbox cut into state.range(0) parts, one after the
// other as N shards would read them (range 0: the walk of the index only,
// which every shard pays once per mailbox). Time per shard: the total / N.
void BM_StreamPstParts(benchmark::State& state) {
    const auto files = mailboxes();
    if (files.empty()) {
        state.SkipWithError("no .pst files (set CORVEL_PST_BENCH_DIR)");
        return;
    }
    const auto count = static_cast<std::uint64_t>(state.range(0));
    const corvel::PstRuntimeCounters counters{};
    CountingSink sink;
    for (auto _ : state) {
        for (const auto& file : files) {
            for (std::uint64_t k = 1; k <= std::max<std::uint64_t>(count, 1); ++k) {
                PartSink part(sink, {k, std::max<std::uint64_t>(count, 2)}, count == 0);
                corvel::stream_pst(file, file.string(), part, counters);
            }
        }
    }
    state.counters["items"] = static_cast<double>(sink.items_);
}
BENCHMARK(BM_StreamPstParts)
    ->Arg(0)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
