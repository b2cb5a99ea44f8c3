#include "main/run_report.h"

#include <fmt/format.h>

#include "base/console.h"
#include "elastic/http_client.h"
#include "main/worker.h"
#include "pipeline/archive.h"
#include "pipeline/formats.h"

namespace corvel {

namespace {

std::string ocr_text(const RunConfig& config) {
    if (config.ocr_auto) return "OCR auto (" + config.ocr_lang + ")";
    if (config.ocr_enabled) return "OCR on (" + config.ocr_lang + ")";
    return "OCR off";
}

}  // namespace

void print_start_line(const RunConfig& config, std::uint64_t files, std::uint64_t bytes) {
    const std::string index = config.elastic ? "indexing to " + mask_url(config.elastic->url) +
                                                   " index " + config.elastic->index
                                             : std::string("no indexing");
    print_err(fmt::format("Reading {} {} ({}) from {} into {}; {} worker{}, {}, {}", grouped(files),
                          files == 1 ? "file" : "files", readable_size(bytes), config.input_dir,
                          config.output_dir, config.workers, config.workers == 1 ? "" : "s",
                          ocr_text(config), index));
}

void print_nothing_found(const RunConfig& config, std::uint64_t left_out_by_patterns) {
    print_out(fmt::format("No supported files found in {} ({})", config.input_dir,
                          supported_extensions_text()));
    if (left_out_by_patterns > 0) {
        print_err(fmt::format("{} {} left out by --include/--exclude (--dry-run lists them)",
                              grouped(left_out_by_patterns),
                              left_out_by_patterns == 1 ? "file was" : "files were"));
    }
}

void print_settings(const RunConfig& config) {
    auto list = [](const std::vector<std::string>& v) {
        std::string out;
        for (const std::string& p : v) out += (out.empty() ? "" : ",") + p;
        return out;
    };
    print_err(fmt::format(
        "Settings: workers={} ocr={} ocr_lang={} ocr_max_pages={} parse_timeout_ms={} "
        "max_recursion_depth={} max_attachment_bytes={} max_expanded_bytes={} "
        "max_archive_entries={} max_text_bytes={} include={} exclude={} no_local_output={} "
        "export_rag_jsonl={} elastic={}",
        config.workers,
        config.ocr_auto      ? "auto"
        : config.ocr_enabled ? "on"
                             : "off",
        config.ocr_lang, config.ocr_max_pages,
        config.parse_timeout_enabled ? config.parse_timeout_ms : 0, config.max_recursion_depth,
        config.max_attachment_bytes, config.max_expanded_bytes, config.max_archive_entries,
        config.max_text_bytes, list(config.include_patterns), list(config.exclude_patterns),
        config.no_local_output, config.export_rag_jsonl,
        config.elastic ? mask_url(config.elastic->url) : std::string("off")));
}

std::function<std::string()> active_files_detail(std::shared_ptr<const WorkerShared> shared,
                                                 bool runtime_stats) {
    return [shared = std::move(shared), runtime_stats] {
        std::string text = shared->in_progress->text();
        if (runtime_stats) {
            const RunCounters& c = shared->counters;
            text += fmt::format(
                "\nlegacy_office: total={} ok={} failed={}\nruntime: libpff_started={} "
                "libpff_failed={} pst_items={}",
                c.office_total.load(), c.office_ok.load(), c.office_failed.load(),
                c.libpff_started.load(), c.libpff_failed.load(), c.pst_items.load());
        }
        return text;
    };
}

void print_summary(const RunConfig& config, const RunTotals& totals, Progress& progress) {
    if (totals.stopped) progress.clear();
    if (!totals.failures.empty()) {
        progress.clear();
        print_err(fmt::format("Completed with {} failed files:", totals.failures.size()));
        for (std::size_t i = 0; i < totals.failures.size() && i < 15; ++i) {
            print_err(
                fmt::format("  {} => {}", totals.failures[i].first, totals.failures[i].second));
        }
        if (totals.failures.size() > 15) {
            print_err(fmt::format("  ... ({} more)", totals.failures.size() - 15));
        }
    } else if (!totals.stopped) {
        progress.finish("Completed.");
    }
    if (!totals.per_type.empty()) {
        std::string text = "\nSummary by item type:";
        for (const auto& [type, count] : totals.per_type) {
            text += fmt::format("\n  {}: {}", type, count);
        }
        print_out(text);
    }
    const FanOutCounters& traversal = totals.traversal;
    print_out(fmt::format(
        "Traversal: attachment_tasks={} zip_child_tasks={} skipped_depth={} "
        "skipped_attachment_size={} "
        "skipped_expanded_limit={} deduped={}",
        totals.attachment_tasks, totals.zip_child_tasks, traversal.skipped_depth,
        traversal.skipped_attachment_size, totals.skipped_expanded_limit, traversal.deduped));
    const RunCounters& counters = totals.counters;
    const double seconds = totals.seconds;
    const auto whole = static_cast<std::uint64_t>(seconds);
    const double mb = static_cast<double>(counters.bytes_processed.load()) / 1048576.0;
    print_out(fmt::format("\nTotal time: {:.2f} sec ({:02}:{:02}:{:02})", seconds, whole / 3600,
                          (whole / 60) % 60, whole % 60));
    print_out(fmt::format("Average processing speed: {:.2f} tasks/sec",
                          static_cast<double>(counters.completed_tasks.load()) / seconds));
    print_out(fmt::format(
        "Data throughput: {:.2f} MB/sec ({:.4f} TB/day)", mb / seconds,
        static_cast<double>(counters.bytes_processed.load()) / seconds * 86400.0 / 1e12));
    print_out(fmt::format("Total data processed: {:.2f} MB", mb));
    if (config.runtime_stats) {
        print_out(fmt::format("Runtime Stats: libpff_started={} libpff_failed={} pst_items={}",
                              counters.libpff_started.load(), counters.libpff_failed.load(),
                              counters.pst_items.load()));
        print_out(fmt::format("Office Metrics: total={} ok={} failed={}",
                              counters.office_total.load(), counters.office_ok.load(),
                              counters.office_failed.load()));
    }
}

}  // namespace corvel
