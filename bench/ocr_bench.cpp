// PDF text extraction throughput on the shared corpus, and the cost of one
// recognised page (tesseract through our runner, pdftoppm included for PDFs).
//   build-rel/bench/ocr_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ocr/ocr_tools.h"
#include "ocr/pdf_text.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> corpus_pdfs() {
    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code overload means a missing corpus directory just adds no files instead of
    // throwing.
    for (const auto& e :
         fs::directory_iterator(fs::path(CORVEL_SHARED_DIR) / "corpus" / "pdf", ec)) {
        if (e.path().extension() == ".pdf") files.push_back(e.path());
    }
    // The committed fixture is always appended, so the list is never empty even without the shared
    // corpus.
    files.push_back(fs::path(CORVEL_SOURCE_DIR) / "tests/fixtures/ocr/text.pdf");
    return files;
}

void BM_PdfTextCorpus(benchmark::State& state) {
    const auto files = corpus_pdfs();
    std::int64_t bytes = 0;
    // File sizes are summed once, before timing, and scaled by the iteration count below.
    for (const auto& f : files) bytes += static_cast<std::int64_t>(fs::file_size(f));
    std::size_t chars = 0;
    for (auto _ : state) {
        for (const auto& f : files) {
            auto text = corvel::extract_pdf_text(f);
            // A failure marks the run as skipped but the loop goes on. chars only counts texts
            // that were extracted.
            if (!text)
                state.SkipWithError(text.error().c_str());
            else
                chars += text->size();
        }
    }
    benchmark::DoNotOptimize(chars);
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_PdfTextCorpus)->Unit(benchmark::kMillisecond);

// One page image at 150 dpi per iteration.
void BM_OcrImagePage(benchmark::State& state) {
    const fs::path image = fs::path(CORVEL_SOURCE_DIR) / "tests/fixtures/ocr/scan.png";
    for (auto _ : state) {
        auto text = corvel::ocr::ocr_image(image, "eng");
        if (!text) state.SkipWithError(text.error().c_str());
    }
}
// Fixed iteration counts (5 here, 2 and 1 below) keep the slow recognition runs to a known number
// instead of letting the library choose.
BENCHMARK(BM_OcrImagePage)->Unit(benchmark::kMillisecond)->Iterations(5);

// A corpus image of a full screen page.
void BM_OcrCorpusJpg(benchmark::State& state) {
    const fs::path image = fs::path(CORVEL_SHARED_DIR) / "corpus/images/regression_jpg.jpg";
    // SkipWithError returns void, so its call can be returned directly.
    if (!fs::exists(image)) return state.SkipWithError("no corpus");
    for (auto _ : state) {
        auto text = corvel::ocr::ocr_image(image, "eng");
        if (!text) state.SkipWithError(text.error().c_str());
    }
}
BENCHMARK(BM_OcrCorpusJpg)->Unit(benchmark::kMillisecond)->Iterations(2);

// Whole-PDF recognition divided by its page count: render at 200 dpi, then
// tesseract per page.
void BM_OcrPdfPerPage(benchmark::State& state) {
    const fs::path pdf = fs::path(CORVEL_SHARED_DIR) / "corpus/pdf/udhr_ger.pdf";
    if (!fs::exists(pdf)) return state.SkipWithError("no corpus");
    // The probes are built once and reused by every iteration.
    corvel::ocr::ToolProbes probes;
    for (auto _ : state) {
        auto text = corvel::ocr::ocr_pdf(probes, pdf, "eng");
        if (!text) state.SkipWithError(text.error().c_str());
    }
    // The page count is the fixed 6 written here, not read from the PDF. s_per_page = time / (6 ×
    // iterations), e.g. 12 s for one iteration gives 2 s per page.
    state.counters["pages"] = 6;
    state.counters["s_per_page"] =
        benchmark::Counter(6.0 * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// With UseRealTime, wall-clock time is reported instead of this process's CPU time.
BENCHMARK(BM_OcrPdfPerPage)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
