// Per-message cost of the .msg reader on the shared sample messages: the
// whole record (message, attachments, thread ids) as the dispatcher builds it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "parser/msg_reader.h"
#include "parser/msg_record.h"

namespace {

std::vector<std::filesystem::path> corpus_files() {
    std::vector<std::filesystem::path> files;
    const std::filesystem::path dir = std::filesystem::path(CORVEL_SHARED_DIR) / "corpus" / "msg";
    std::error_code ec;
    // A missing corpus directory yields an empty list. Registration turns that into a single
    // skipped placeholder benchmark.
    if (!std::filesystem::is_directory(dir, ec)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().extension() == ".msg") files.push_back(entry.path());
    }
    // Sorting fixes the registration order, since directory_iterator yields entries in no set
    // order.
    std::sort(files.begin(), files.end());
    return files;
}

void read_one(benchmark::State& state, const std::filesystem::path& path) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto record = corvel::read_msg_record(path);
        if (!record.ok()) {
            // The first failed read skips the benchmark and returns before any counter is set.
            state.SkipWithError(record.error().c_str());
            return;
        }
        bytes += record->body.size();
        benchmark::DoNotOptimize(record);
    }
    // Throughput is based on the file's size on disk, not on the parsed body.
    state.SetBytesProcessed(static_cast<std::int64_t>(std::filesystem::file_size(path)) *
                            state.iterations());
    // body_bytes is the average body size per read.
    state.counters["body_bytes"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void read_all(benchmark::State& state, const std::vector<std::filesystem::path>& files) {
    for (auto _ : state) {
        for (const auto& path : files) {
            auto record = corvel::read_msg_record(path);
            benchmark::DoNotOptimize(record);
        }
    }
    // kIsRate with kInvert turns messages per second into seconds per message. For example, 10
    // iterations over 50 files in 2 s gives 0.004 s.
    state.counters["per_message"] =
        benchmark::Counter(static_cast<double>(state.iterations() * files.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The lambda runs during static initialisation, so every benchmark is registered before the
// benchmark library's main parses its arguments.
const bool registered = [] {
    const auto files = corpus_files();
    if (files.empty()) {
        benchmark::RegisterBenchmark("msg/corpus_missing", [](benchmark::State& state) {
            // The empty loop lets the state run its iterations before the skip is recorded.
            for (auto _ : state) {
            }
            state.SkipWithError("no shared corpus");
        });
        return true;
    }
    for (const auto& path : files) {
        // Each file gets its own benchmark named msg/<filename>. The path is captured by value
        // because the vector is gone once the lambda returns.
        benchmark::RegisterBenchmark(("msg/" + path.filename().string()).c_str(),
                                     [path](benchmark::State& state) { read_one(state, path); })
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("msg/all_corpus", [files](benchmark::State& state) {
        read_all(state, files);
    })->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
