// Throughput of the office readers on the committed fixtures, the shared
// corpus (when present), two generated large packages, and a generated
// corpus per format when CORVEL_OFFICE_CORPUS names one. bytes/s counts the
// files' sizes on disk.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "office/legacy_office.h"
#include "office/ooxml.h"

namespace fs = std::filesystem;
using namespace corvel::office;

namespace {

using Reader = corvel::Result<std::string> (*)(const fs::path&);

// The reader is chosen by extension alone. Anything other than .docx, .xlsx or .pptx goes to the
// legacy reader, including every file taken from a corpus directory with another extension.
Reader reader_for(const fs::path& path) {
    const std::string ext = path.extension().string();
    if (ext == ".docx") return extract_docx_text;
    if (ext == ".xlsx") return extract_xlsx_text;
    if (ext == ".pptx") return extract_pptx_text;
    return extract_legacy_office_text;
}

void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& parts) {
    // archive_write_free is the deleter, so the writer is released on every path out of this
    // function.
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                              &archive_write_free);
    archive_write_set_format_zip(a.get());
    archive_write_open_filename(a.get(), path.c_str());
    for (const auto& [name, data] : parts) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                        &archive_entry_free);
        archive_entry_set_pathname(e.get(), name.c_str());
        // Each part is a regular file whose size is set before the header is written, because
        // libarchive writes the entry size in the header ahead of the data.
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
        archive_write_header(a.get(), e.get());
        archive_write_data(a.get(), data.data(), data.size());
    }
    // Closing finishes the zip on disk before the unique_ptr frees the handle.
    archive_write_close(a.get());
}

// A word-processing file of 40,000 paragraphs (about 6 MB of XML) and a
// spreadsheet of 50,000 rows x 4 cells with 10,000 shared strings.
std::vector<fs::path> generated_files() {
    // The directory has a fixed name under the temp directory and is never removed, so later runs
    // reuse it.
    const fs::path dir = fs::temp_directory_path() / "corvel_office_bench";
    fs::create_directories(dir);
    const fs::path docx = dir / "large.docx";
    const fs::path xlsx = dir / "large.xlsx";
    // Files are generated only when missing. A changed generator therefore takes effect only after
    // the old file is deleted.
    if (!fs::exists(docx)) {
        std::string xml = "<w:document xmlns:w=\"w\"><w:body>";
        for (int i = 0; i < 40000; ++i) {
            // Each paragraph has a bold run with an escaped ampersand and a second run with
            // xml:space="preserve".
            xml +=
                "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr>"
                "<w:t>Paragraph " +
                std::to_string(i) +
                " of the generated report &amp; its</w:t></w:r><w:r><w:t xml:space=\"preserve\">"
                " second run with more words in it.</w:t></w:r></w:p>";
        }
        xml += "</w:body></w:document>";
        write_zip(docx, {{"word/document.xml", xml}});
    }
    if (!fs::exists(xlsx)) {
        std::string sst = "<sst>";
        for (int i = 0; i < 10000; ++i)
            sst += "<si><t>Shared string " + std::to_string(i) + "</t></si>";
        sst += "</sst>";
        std::string sheet = "<worksheet><sheetData>";
        for (int r = 1; r <= 50000; ++r) {
            // Row r has A as shared-string index r % 10000, B as r×3 with .25 appended, C as a
            // styled empty cell and D as inline text. For example, r = 1 gives 1, 3.25, empty and
            // "inline 1", and r = 10000 points A at string 0.
            sheet += "<row r=\"" + std::to_string(r) + "\"><c r=\"A\" t=\"s\"><v>" +
                     std::to_string(r % 10000) + "</v></c><c r=\"B\"><v>" + std::to_string(r * 3) +
                     ".25</v></c><c r=\"C\" s=\"1\"/><c r=\"D\" t=\"inlineStr\"><is><t>inline " +
                     std::to_string(r) + "</t></is></c></row>";
        }
        sheet += "</sheetData></worksheet>";
        write_zip(xlsx, {{"xl/sharedStrings.xml", sst}, {"xl/worksheets/sheet1.xml", sheet}});
    }
    return {docx, xlsx};
}

void read_file(benchmark::State& state, const fs::path& path) {
    const Reader reader = reader_for(path);
    // The size is read once, before timing.
    const auto size = static_cast<std::int64_t>(fs::file_size(path));
    std::size_t chars = 0;
    for (auto _ : state) {
        auto text = reader(path);
        if (!text.ok()) {
            state.SkipWithError(text.error().c_str());
            // The first failed read skips the whole benchmark.
            return;
        }
        // chars is overwritten, not summed, so text_bytes is the length of a single read's text.
        chars = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * size);
    // Each iteration reads one file, so the items rate is files per second.
    state.SetItemsProcessed(state.iterations());
    state.counters["text_bytes"] = static_cast<double>(chars);
}

// All files of one kind in a generated corpus (bench/make_office_corpus.py)
// per iteration, as the program meets them: one after the other.
void read_directory(benchmark::State& state, const std::vector<fs::path>& files) {
    std::int64_t bytes = 0;
    for (const auto& f : files) bytes += static_cast<std::int64_t>(fs::file_size(f));
    std::size_t failed = 0;
    for (auto _ : state) {
        // failed is reset on every pass, so the counter reports only the last pass. Failures never
        // stop the loop.
        failed = 0;
        for (const auto& f : files) {
            auto text = reader_for(f)(f);
            if (!text.ok()) ++failed;
            benchmark::DoNotOptimize(text);
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
    state.counters["files"] = static_cast<double>(files.size());
    state.counters["failed"] = static_cast<double>(failed);
}

// Runs during static initialisation, before the benchmark library's main, so all registrations
// exist when benchmarks are filtered and run.
const int registered = [] {
    std::vector<fs::path> files;
    const fs::path fixtures = fs::path(CORVEL_SOURCE_DIR) / "tests/fixtures/office";
    for (const char* name : {"office_text.docx", "office_sheets.xlsx", "office_slides.pptx",
                             "office_text.doc", "office_sheets.xls", "office_slides.ppt"}) {
        files.push_back(fixtures / name);
    }
    const fs::path corpus = fs::path(CORVEL_SHARED_DIR) / "corpus/office";
    // Every entry of the corpus directory is added whatever its extension, and reader_for routes
    // it.
    if (fs::is_directory(corpus)) {
        for (const auto& entry : fs::directory_iterator(corpus)) files.push_back(entry.path());
    }
    // generated_files runs here, at program start, so the large packages are built even when a
    // filter excludes their benchmarks.
    for (const auto& f : generated_files()) files.push_back(f);
    // The variable must name a directory with subdirectories docx, xlsx, pptx, doc, xls and ppt. A
    // missing or empty subdirectory registers nothing.
    if (const char* dir = std::getenv("CORVEL_OFFICE_CORPUS"); dir && fs::is_directory(dir)) {
        for (const char* ext : {"docx", "xlsx", "pptx", "doc", "xls", "ppt"}) {
            std::vector<fs::path> kind;
            if (!fs::is_directory(fs::path(dir) / ext)) continue;
            for (const auto& e : fs::directory_iterator(fs::path(dir) / ext))
                kind.push_back(e.path());
            if (kind.empty()) continue;
            // kind is captured by copy because it goes out of scope at the end of each loop pass.
            benchmark::RegisterBenchmark((std::string("corpus/") + ext).c_str(),
                                         [kind](benchmark::State& s) { read_directory(s, kind); })
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (const auto& f : files) {
        // Files that do not exist, such as absent fixtures, are left out without a message.
        if (!fs::exists(f)) continue;
        benchmark::RegisterBenchmark(("read/" + f.filename().string()).c_str(),
                                     [f](benchmark::State& s) { read_file(s, f); })
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

}  // namespace
