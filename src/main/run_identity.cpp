/*
 * Builds and compares a record of the input root and the options that change the output, and
 * decides from it whether a run may use its output directory. identity_line turns the canonical
 * input path and output_options into one compact JSON line. identity_differences parses such a
 * line back and describes in words each input or option that changed, using shown for the values.
 * claim_output_directory reads the journal's first line and weighs it with --overwrite and
 * --resume to accept, empty or refuse the directory. check_places runs that check after making
 * sure the input exists and is not the output.
 */
#include "main/run_identity.h"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/console.h"
#include "base/paths.h"
#include "main/discovery.h"

namespace corvel {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::string input_root(const RunConfig& config) {
    std::error_code ec;
    // weakly_canonical resolves symlinks and dots in the parts that exist; if it fails, the
    // lexically normalised absolute path is used instead, so the recorded input stays comparable
    // either way.
    fs::path root = fs::weakly_canonical(fs::absolute(config.input_dir, ec), ec);
    if (ec) root = fs::absolute(config.input_dir, ec).lexically_normal();
    return root.string();
}

// Every option that changes what a run writes, by its name on the command
// line. Speed, logging and index settings are left out: a run may be
// resumed with more workers or another log level.
ordered_json output_options(const RunConfig& c) {
    // Keys keep their insertion order, so the recorded line and the difference text list options
    // in this order. --split-mailbox-bytes is recorded only for a run split into more than one
    // shard, so changing it on an unsharded run is not a difference. A shard is recorded like "2/4
    // by size"; no shard is null and reads as none.
    ordered_json o;
    o["--include"] = c.include_patterns;
    o["--exclude"] = c.exclude_patterns;
    // The share as resolved (from --shard auto too), and the scheme that
    // made it: an output split by another scheme holds other files.
    o["--shard"] = c.shard
                       ? ordered_json(fmt::format("{}/{} by size", c.shard->index, c.shard->count))
                       : nullptr;
    // Where mailboxes are cut decides which items a shard writes.
    if (c.shard && c.shard->count > 1) o["--split-mailbox-bytes"] = c.split_mailbox_bytes;
    o["--export-rag-jsonl"] = c.export_rag_jsonl;
    o["--no-local-output"] = c.no_local_output;
    o["--dedupe"] = c.dedupe;
    o["--max-recursion-depth"] = c.max_recursion_depth;
    o["--max-attachment-bytes"] = c.max_attachment_bytes;
    o["--max-expanded-bytes"] = c.max_expanded_bytes;
    o["--max-archive-entries"] = c.max_archive_entries;
    o["--max-text-bytes"] = c.max_text_bytes;
    o["--max-item-text-bytes"] = c.max_item_text_bytes;
    // Three states from two flags, with ocr_auto taking precedence over ocr_enabled.
    o["--ocr"] = c.ocr_auto ? "auto" : (c.ocr_enabled ? "on" : "off");
    o["--ocr-lang"] = c.ocr_lang;
    o["--ocr-max-pages"] = c.ocr_max_pages;
    return o;
}

std::string shown(const ordered_json& value) {
    // Values are shown as a user would type or read them: true reads on, null reads none,
    // ["*.pdf","*.eml"] reads *.pdf,*.eml, and an empty list also reads none. Numbers fall through
    // to dump.
    if (value.is_boolean()) return value.get<bool>() ? "on" : "off";
    if (value.is_null()) return "none";
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array()) {
        if (value.empty()) return "none";
        std::string text;
        for (const auto& v : value) text += (text.empty() ? "" : ",") + shown(v);
        return text;
    }
    return value.dump();
}

std::string first_line(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    // A missing or unreadable file yields an empty string, which is not an identity line.
    std::getline(in, line);
    return line;
}

// Empties `dir`, which must not hold the input.
std::optional<std::string> empty_directory(const fs::path& dir) {
    std::error_code ec;
    // Iteration errors end the loop and are reported after it. The first entry that cannot be
    // removed stops the emptying at once and leaves the rest in place. The directory itself is
    // kept.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code rm;
        fs::remove_all(it->path(), rm);
        if (rm) {
            return fmt::format("--overwrite could not empty {}: {}: {}", display_path(dir),
                               display_path(it->path()), rm.message());
        }
    }
    if (ec)
        return fmt::format("--overwrite could not empty {}: {}", display_path(dir), ec.message());
    return std::nullopt;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(fs::absolute(inner, ec), ec);
    const fs::path b = fs::weakly_canonical(fs::absolute(outer, ec), ec);
    auto ai = a.begin();
    // Walks the outer path's components against the inner path's: /data/out/in is within
    // /data/out, but /data/outer is not, because out and outer are different components. Empty
    // components, such as the one a trailing separator leaves, are skipped.
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) continue;
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

}  // namespace

std::string identity_line(const RunConfig& config) {
    ordered_json line;
    line["input"] = input_root(config);
    line["options"] = output_options(config);
    // Written as a compact single line with insertion order kept; replace substitutes invalid
    // UTF-8 in a path rather than throwing, so any input can be recorded.
    return line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Only the first character is checked: the journal lines for files begin with an id, not a brace.
bool is_identity_line(std::string_view line) { return !line.empty() && line.front() == '{'; }

std::string identity_differences(std::string_view line, const RunConfig& config) {
    // Parsed without exceptions: a malformed line becomes a discarded value, which is not an
    // object, and is reported as unreadable.
    const ordered_json recorded = ordered_json::parse(line, nullptr, false);
    if (!recorded.is_object()) return "its record of the run it holds cannot be read";
    std::string text;
    auto differ = [&text](std::string_view what, const ordered_json& then,
                          const ordered_json& now) {
        text += fmt::format("{}{}: {} then, {} now", text.empty() ? "" : "; ", what, shown(then),
                            shown(now));
    };
    const std::string input = input_root(config);
    // A record with no input field compares as an empty string and is shown as "none then".
    if (recorded.value("input", std::string()) != input) {
        differ("input", recorded.value("input", ordered_json()), input);
    }
    const ordered_json options = output_options(config);
    const auto then = recorded.find("options");
    for (const auto& [name, now] : options.items()) {
        // An option an older run did not record is not held against it.
        if (then == recorded.end() || !then->is_object() || !then->contains(name)) continue;
        // Each changed option adds one clause, for example "--dedupe: off then, on now", joined to
        // the others by semicolons.
        if ((*then)[name] != now) differ(name, (*then)[name], now);
    }
    return text;
}

std::optional<std::string> claim_output_directory(const RunConfig& config) {
    const fs::path out = config.output_dir;
    std::error_code ec;
    // A missing path, a non-directory or an empty directory needs no claim, so the run may create
    // or fill it.
    if (!fs::is_directory(out, ec) || fs::is_empty(out, ec)) return std::nullopt;
    const fs::path journal = out / "run.journal";
    // Either file marks a run's output. A directory with neither is refused even with --overwrite,
    // so unrelated files are never deleted.
    const bool written_by_a_run =
        fs::exists(journal, ec) || fs::exists(out / "hierarchy.manifest.jsonl", ec);
    if (!written_by_a_run) {
        return fmt::format(
            "The output directory {} is not empty and holds no run's output: choose an empty or "
            "new directory",
            display_path(out));
    }
    if (config.overwrite) {
        // Emptying an output that contains the input would delete the input, so this is refused
        // before anything is removed.
        if (is_within(config.input_dir, out)) {
            return fmt::format(
                "--overwrite would delete the input {}, which is inside the output directory {}",
                display_path(config.input_dir), display_path(out));
        }
        return empty_directory(out);
    }
    // An output from before runs were recorded is taken as this run's own.
    const std::string recorded = first_line(journal);
    // This also covers a manifest with no journal, because the empty first line is not an identity
    // line.
    if (!is_identity_line(recorded)) return std::nullopt;
    const std::string differences = identity_differences(recorded, config);
    if (differences.empty()) return std::nullopt;
    // A different run is refused either way; only the advice in the message changes.
    if (config.resume) {
        return fmt::format(
            "Cannot resume into {}: it holds the output of another run ({}); resume with that "
            "run's input and options, or start afresh with --overwrite",
            display_path(out), differences);
    }
    return fmt::format(
        "The output directory {} holds the output of another run ({}): choose another directory, "
        "or add --overwrite to replace it",
        display_path(out), differences);
}

int check_places(const RunConfig& config) {
    // The input first: a mistyped input path leaves no output directory.
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink counts as present here.
    const fs::file_status input_status = fs::symlink_status(config.input_dir, ec);
    if (ec || input_status.type() == fs::file_type::not_found) {
        print_err(fmt::format("Source directory does not exist: {}", config.input_dir));
        // Every refusal in this function returns 3.
        return 3;
    }
    // One directory for both would have every run read the last one's
    // results as input.
    switch (output_place(config.input_dir, config.output_dir)) {
        case OutputPlace::same:
            print_err(fmt::format(
                "The output directory is the input directory ({}): choose another output "
                "directory",
                config.input_dir));
            return 3;
        // Only a note: the run goes on, and the output's files are left out of it.
        case OutputPlace::inside_input:
            print_err(
                fmt::format("Note: the output directory {} is inside the input; its files "
                            "are left out of the run",
                            display_path(config.output_dir)));
            break;
        case OutputPlace::apart:
            break;
    }
    if (auto refusal = claim_output_directory(config)) {
        print_err(*refusal);
        return 3;
    }
    return 0;
}

}  // namespace corvel
