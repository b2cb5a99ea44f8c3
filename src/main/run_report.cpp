/*
 * Formats what a run tells the user: the start, shard and settings lines, a live detail of the
 * files in progress, the end summary, the per-file account, a JSON summary and the line for an
 * interrupted run. Diagnostics and progress go through print_err, results through print_out.
 * report_account joins the account print and the JSON file, turning a failed JSON write into a
 * non-zero exit status. Counts pass through grouped and sizes through readable_size before they
 * are printed.
 */
#include "main/run_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/paths.h"
#include "elastic/http_client.h"
#include "main/worker.h"
#include "output/buffered_writer.h"
#include "pipeline/archive.h"
#include "pipeline/formats.h"

namespace corvel {

namespace {

// ocr_auto is tested first, so it wins when both flags are set; the language shows only when OCR
// can run.
std::string ocr_text(const RunConfig& config) {
    if (config.ocr_auto) return "OCR auto (" + config.ocr_lang + ")";
    if (config.ocr_enabled) return "OCR on (" + config.ocr_lang + ")";
    return "OCR off";
}

}  // namespace

// The index URL goes through mask_url before printing; without config.elastic the line says no
// indexing. With one file and one worker it prints "1 file" and "1 worker", with more the plural.
void print_start_line(const RunConfig& config, std::uint64_t files, std::uint64_t bytes) {
    const std::string index = config.elastic ? "indexing to " + mask_url(config.elastic->url) +
                                                   " index " + config.elastic->index
                                             : std::string("no indexing");
    print_err(fmt::format("Reading {} {} ({}) from {} into {}; {} worker{}, {}, {}", grouped(files),
                          files == 1 ? "file" : "files", readable_size(bytes), config.input_dir,
                          config.output_dir, config.workers, config.workers == 1 ? "" : "s",
                          ocr_text(config), index));
}

// Dereferences config.shard, so it must be called only for a sharded run. Totals add own and
// others: own 3 files against others' 7 prints "3 of 10 files", and sizes are summed the same way.
void print_shard_line(const RunConfig& config, const ShardShare& own, const ShardShare& others) {
    print_err(fmt::format("Shard {}/{} from {}: {} of {} {}, {} of {}", config.shard->index,
                          config.shard->count, config.shard_origin, grouped(own.files),
                          grouped(own.files + others.files),
                          own.files + others.files == 1 ? "file" : "files",
                          readable_size(own.bytes), readable_size(own.bytes + others.bytes)));
}

// The not-found line goes to print_out, the pattern count to print_err, and the latter only when
// the patterns left out at least one file.
void print_nothing_found(const RunConfig& config, std::uint64_t left_out_by_patterns) {
    print_out(fmt::format("No supported files found in {} ({})", config.input_dir,
                          supported_extensions_text()));
    if (left_out_by_patterns > 0) {
        print_err(fmt::format("{} {} left out by --include/--exclude (--dry-run lists them)",
                              grouped(left_out_by_patterns),
                              left_out_by_patterns == 1 ? "file was" : "files were"));
    }
}

// list joins the patterns with commas and gives an empty string for none. A disabled parse timeout
// prints as 0, and the OCR mode uses the same auto-before-on order as ocr_text.
void print_settings(const RunConfig& config) {
    auto list = [](const std::vector<std::string>& v) {
        std::string out;
        for (const std::string& p : v) out += (out.empty() ? "" : ",") + p;
        return out;
    };
    print_err(fmt::format(
        "Settings: workers={} ocr={} ocr_lang={} ocr_max_pages={} parse_timeout_ms={} "
        "max_recursion_depth={} max_attachment_bytes={} max_expanded_bytes={} "
        "max_archive_entries={} max_text_bytes={} max_item_text_bytes={} include={} exclude={} "
        "no_local_output={} "
        "export_rag_jsonl={} elastic={}",
        config.workers,
        config.ocr_auto      ? "auto"
        : config.ocr_enabled ? "on"
                             : "off",
        config.ocr_lang, config.ocr_max_pages,
        config.parse_timeout_enabled ? config.parse_timeout_ms : 0, config.max_recursion_depth,
        config.max_attachment_bytes, config.max_expanded_bytes, config.max_archive_entries,
        config.max_text_bytes, config.max_item_text_bytes, list(config.include_patterns),
        list(config.exclude_patterns), config.no_local_output, config.export_rag_jsonl,
        config.elastic ? mask_url(config.elastic->url) : std::string("off")));
}

// The closure owns a shared_ptr to the worker state, so that state lives as long as the returned
// function. runtime_stats is fixed when the closure is made, while each call reads the counters
// anew with load().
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

// The progress display is cleared when the run stopped or had failures; "Completed." ends it only
// for a run that neither stopped nor failed.
void print_summary(const RunConfig& config, const RunTotals& totals, Progress& progress) {
    if (totals.stopped) progress.clear();
    if (!totals.failures.empty()) {
        progress.clear();
        print_err(fmt::format("Completed with {} failed files:", totals.failures.size()));
        // At most 15 failures are listed; with 40 of them the list ends with "... (25 more)".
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
    // The task counts and skipped_expanded_limit come from totals itself, the other skip and dedup
    // counts from its traversal counters.
    const FanOutCounters& traversal = totals.traversal;
    print_out(fmt::format(
        "Traversal: attachment_tasks={} zip_child_tasks={} skipped_depth={} "
        "skipped_attachment_size={} "
        "skipped_expanded_limit={} deduped={}",
        totals.attachment_tasks, totals.zip_child_tasks, traversal.skipped_depth,
        traversal.skipped_attachment_size, totals.skipped_expanded_limit, traversal.deduped));
    const RunCounters& counters = totals.counters;
    const double seconds = totals.seconds;
    // Example: 3725.6 seconds gives whole 3725 and prints 01:02:05.
    const auto whole = static_cast<std::uint64_t>(seconds);
    // MB here is 1048576 bytes, while the TB/day figure below divides by 1e12, so the two lines
    // use different units.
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

namespace {

// One decimal place; used for the file and item rates of the account.
std::string rate_text(double count, double seconds) {
    return fmt::format("{:.1f}", count / seconds);
}

}  // namespace

// Counts newline bytes in 64 KiB blocks, so a last line without a newline is not counted; a file
// that cannot be opened counts as 0.
std::uint64_t count_lines(const std::filesystem::path& file) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) return 0;
    std::uint64_t lines = 0;
    std::array<char, 65536> buffer{};
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;) {
        lines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
    }
    std::fclose(in);
    return lines;
}

// The partial and not-processed parts appear only when non-zero. The files-per-second rate counts
// read plus failed files over the account's seconds.
void print_account(const RunConfig& config, const FileAccount& account) {
    std::string files = fmt::format("Files: {} read", grouped(account.read));
    if (account.partial > 0) files += fmt::format(" ({} in part)", grouped(account.partial));
    files +=
        fmt::format(", {} failed, {} skipped", grouped(account.failed), grouped(account.skipped));
    if (account.not_processed > 0) {
        files += fmt::format(", {} not processed", grouped(account.not_processed));
    }
    // An update's unchanged files have a line of their own.
    if (account.earlier > 0 && !config.update_counts) {
        files += fmt::format(", {} finished before resuming", grouped(account.earlier));
    }
    files += fmt::format("; {} items written", grouped(account.items));
    print_out(files);
    if (const auto& u = config.update_counts) {
        print_out(fmt::format("Update: unchanged={} changed={} new={} removed={}", u->unchanged,
                              u->changed, u->added, u->removed));
    }
    if (account.duplicates) {
        print_out(fmt::format("Duplicates: {} items of {} keys", grouped(account.duplicates->first),
                              grouped(account.duplicates->second)));
    }
    const double mb = static_cast<double>(account.bytes) / 1048576.0;
    print_out(
        fmt::format("Speed: {} files/s, {} items/s, {:.2f} MB/s over {:.2f} s",
                    rate_text(static_cast<double>(account.read + account.failed), account.seconds),
                    rate_text(static_cast<double>(account.items), account.seconds),
                    mb / account.seconds, account.seconds));
    // The pointer to the exceptions report appears only when at least one file was reported.
    if (account.reported > 0) {
        const std::filesystem::path report =
            std::filesystem::path(config.output_dir) / "exceptions.jsonl";
        print_out(fmt::format("See {} for the {} {} read in part or not at all, with the reasons",
                              display_path(report), grouped(account.reported),
                              account.reported == 1 ? "file" : "files"));
    }
}

// ordered_json keeps keys in insertion order, so the file lists them as written here. duplicates
// is null when unknown, and update appears only for an update run. Returns false after printing
// when the file cannot be created, written or flushed.
bool write_summary_json(const std::string& path, const RunConfig& config,
                        const FileAccount& account,
                        const std::map<std::string, std::uint64_t>& per_type, int status) {
    nlohmann::ordered_json j;
    j["status"] = status;
    j["input_dir"] = config.input_dir;
    j["output_dir"] = config.output_dir;
    j["files"] = {{"read", account.read},
                  {"partial", account.partial},
                  {"failed", account.failed},
                  {"skipped", account.skipped},
                  {"not_processed", account.not_processed},
                  {"finished_before_resuming", account.earlier}};
    j["items"] = account.items;
    nlohmann::ordered_json types = nlohmann::ordered_json::object();
    for (const auto& [type, count] : per_type) types[type] = count;
    j["items_by_type"] = std::move(types);
    if (account.duplicates) {
        j["duplicates"] = {{"items", account.duplicates->first},
                           {"keys", account.duplicates->second}};
    } else {
        j["duplicates"] = nullptr;
    }
    if (const auto& u = config.update_counts) {
        j["update"] = {{"unchanged", u->unchanged},
                       {"changed", u->changed},
                       {"new", u->added},
                       {"removed", u->removed}};
    }
    j["bytes"] = account.bytes;
    j["seconds"] = account.seconds;
    j["exceptions_report"] =
        (std::filesystem::path(config.output_dir) / "exceptions.jsonl").string();
    j["exceptions"] = account.reported;
    // Indented by 2 spaces and ended with a newline.
    const std::string text = j.dump(2) + "\n";
    auto file = BufferedWriter::create(path);
    // If create failed, its failure becomes the status and nothing is written; the flush runs only
    // after a write that succeeded.
    Status written = file ? file->write(text) : Status(file.failure());
    if (written && file) written = file->flush();
    if (!written) {
        print_err(fmt::format("Failed to write summary {}: {}", path, written.error()));
        return false;
    }
    return true;
}

// The duplicates clause appears only when some duplicates were not indexed.
std::string interrupted_run_line(std::uint64_t files, std::uint64_t duplicates) {
    if (duplicates == 0) {
        return fmt::format("Interrupted: {} files not processed; run again with --resume to finish",
                           files);
    }
    return fmt::format(
        "Interrupted: {} files not processed, {} duplicates not indexed; run again with "
        "--resume to finish",
        files, duplicates);
}

// With --stats the interval is raised to at least 1 second; without it progress_every_secs is used
// as it is.
std::unique_ptr<Progress> make_run_progress(const RunConfig& config) {
    // With --stats the statistics block comes at its own interval.
    return make_terminal_progress(config.progress,
                                  config.stats_enabled
                                      ? std::max<std::uint64_t>(config.stats_interval_secs, 1)
                                      : config.progress_every_secs,
                                  config.quiet);
}

// The account prints unless quiet, and always when status is non-zero. A failed JSON summary turns
// status 0 into 1 but leaves a non-zero status as it was.
int report_account(const RunConfig& config, const FileAccount& account,
                   const std::map<std::string, std::uint64_t>& per_type, int status) {
    if (!config.quiet || status != 0) print_account(config, account);
    if (!config.summary_json.empty() &&
        !write_summary_json(config.summary_json, config, account, per_type, status)) {
        return status == 0 ? 1 : status;
    }
    return status;
}

}  // namespace corvel
