// md5_append throughput beside OpenSSL's MD5 (EVP) on the same buffers, with
// the buffer 4-byte aligned (blocks read in place) and off by one byte
// (blocks copied first). Each iteration appends the whole buffer to a running
// digest; "MB/s" is in decimal megabytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "tallow/md5.h"

namespace {

// Lets unique_ptr free the context on every exit, including the early return after SkipWithError.
struct EvpCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Random bytes starting `offset` bytes past a 64-byte boundary.
struct Buffer {
    // The 128 spare bytes cover up to 63 bytes of skip, plus the offset, plus size. For example,
    // base % 64 == 10 with offset 1 puts data at index 55.
    Buffer(std::size_t size, std::size_t offset) : storage(size + 128) {
        // A fixed seed fills the buffer with the same bytes on every run.
        std::mt19937 rng(42);
        for (auto& b : storage) b = static_cast<std::uint8_t>(rng());
        auto base = reinterpret_cast<std::uintptr_t>(storage.data());
        // The outer % 64 makes the skip 0 rather than 64 when storage is already aligned.
        data = storage.data() + ((64 - base % 64) % 64) + offset;
    }
    std::vector<std::uint8_t> storage;
    const std::uint8_t* data;
};

// kIsRate divides bytes / 1e6 by elapsed seconds. For example, 1000 iterations of 1 << 20 bytes
// give 1048.576 before that division.
void report(benchmark::State& state, std::size_t size) {
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(size);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

void BM_TallowMd5Append(benchmark::State& state, std::size_t offset) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Buffer buf(size, offset);
    md5_state s;
    md5_init(&s);
    for (auto _ : state) {
        // The largest Arg is 1 << 20, so the int32 cast never truncates.
        md5_append(&s, buf.data, static_cast<std::int32_t>(size));
        // Keeps the chaining registers observable so the appends are not optimised away.
        benchmark::DoNotOptimize(s.abcd);
    }
    std::uint8_t digest[16];
    // Finishing after the loop keeps padding out of the timed part.
    md5_finish(&s, digest);
    benchmark::DoNotOptimize(digest);
    report(state, size);
}

void BM_OpenSslMd5Update(benchmark::State& state, std::size_t offset) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Buffer buf(size, offset);
    std::unique_ptr<EVP_MD_CTX, EvpCtxFree> ctx(EVP_MD_CTX_new());
    // Skips the benchmark if the context cannot be made or initialised.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        state.SkipWithError("EVP md5 unavailable");
        return;
    }
    for (auto _ : state) {
        EVP_DigestUpdate(ctx.get(), buf.data, size);
        // Makes the context's writes count as observable each iteration.
        benchmark::ClobberMemory();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    benchmark::DoNotOptimize(digest);
    report(state, size);
}

}  // namespace

// Each function is registered at offsets 0 and 1 over four sizes, from 64 bytes to 1 MiB.
BENCHMARK_CAPTURE(BM_TallowMd5Append, aligned, 0)
    ->Arg(64)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_TallowMd5Append, unaligned, 1)
    ->Arg(64)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_OpenSslMd5Update, aligned, 0)
    ->Arg(64)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_OpenSslMd5Update, unaligned, 1)
    ->Arg(64)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20);
