// Command-line scanning. Hand-written rather than built on getopt: every
// message, the two value spellings, the removed options and the order in
// which errors win are fixed behaviour that a generic parser would change.
#include "main/config.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "base/unicode.h"
#include "elastic/http_client.h"
#include "main/config_options.h"
#include "main/scheduler_shard.h"

namespace corvel {

namespace {

using cli::Opt;
using cli::Scan;
using cli::ValueOption;

CliExit usage_exit(const std::string& message) {
    CliExit e;
    e.status = 2;
    e.stderr_text =
        message + "\n\nMinimal usage: corvel <input_dir> <output_dir>\nUse -h for full help.\n";
    return e;
}

// http:// or https://, then a host (with an optional user and port), then
// anything. Checked here so a typing slip is a usage error, not a failed
// connection after start-up.
bool is_http_url(std::string_view url) {
    const std::string lower = ascii_lower(url);
    std::size_t rest;
    if (lower.starts_with("http://")) {
        rest = 7;
    } else if (lower.starts_with("https://")) {
        rest = 8;
    } else {
        return false;
    }
    std::string_view authority = url.substr(rest);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {  // [::1]:9200
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        authority = host.substr(close + 1);
        host = host.substr(1, close - 1);
    } else {
        const std::size_t colon = host.find(':');
        authority = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
        host = host.substr(0, colon);
    }
    if (host.empty()) return false;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == ':' ||
                        static_cast<unsigned char>(c) >= 0x80;
        if (!ok) return false;
    }
    if (!authority.empty()) {
        if (authority.front() != ':' || authority.size() == 1 || authority.size() > 6) return false;
        for (char c : authority.substr(1)) {
            if (c < '0' || c > '9') return false;
        }
    }
    return true;
}

std::uint64_t at_least_one(std::optional<std::uint64_t> v, std::uint64_t fallback) {
    if (!v) return fallback;
    return *v == 0 ? 1 : *v;
}

}  // namespace

Environment capture_environment() {
    Environment env;
    auto capture = [&env](const char* name) {
        const char* value = std::getenv(name);
        if (value && is_valid_utf8(as_bytes(value))) env.emplace(name, value);
    };
    for (const char* name : {"ELASTIC_URL", "ELASTIC_INDEX", "CORVEL_OCR_LANG"}) capture(name);
    for (const char* name : kShardVariables) capture(name);
    return env;
}

std::variant<RunConfig, CliExit> scan_command_line(const std::vector<std::string>& arguments,
                                                   const Environment& environment) {
    Scan s;
    if (auto it = environment.find("CORVEL_OCR_LANG"); it != environment.end()) {
        s.config.ocr_lang = it->second;
    }

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (arg == "-h" || arg == "--help") return CliExit{0, help_text(), ""};
        if (arg == "-V" || arg == "--version")
            return CliExit{0, std::string(kVersionLine) + "\n", ""};
        if (arg == "--source" || arg == "--output" || arg.starts_with("--source=") ||
            arg.starts_with("--output=")) {
            return usage_exit(
                "--source/--output are no longer supported; pass <input_dir> <output_dir> as "
                "positional parameters");
        }
        if (arg == "--format" || arg.starts_with("--format=")) {
            return usage_exit(
                "--format has been removed; item.json is always emitted as the sole per-item "
                "output");
        }
        if (arg == "--verbose") return usage_exit("--verbose is replaced by --log-level verbose");
        if (arg.starts_with("--office-")) {
            return usage_exit("All --office-* options were removed; worker pool is now unified.");
        }
        if (arg == "--runtime-stats") {
            s.config.runtime_stats = true;
            continue;
        }
        if (arg == "--stats") {
            s.config.stats_enabled = true;
            s.config.stats_interval_secs = 5;
            continue;
        }
        if (arg == "--export-rag-jsonl") {
            s.config.export_rag_jsonl = true;
            continue;
        }
        if (arg == "--no-local-output") {
            s.config.no_local_output = true;
            continue;
        }
        if (arg == "--resume") {
            s.config.resume = true;
            continue;
        }
        if (arg == "--dedupe") {
            s.config.dedupe = true;
            continue;
        }
        if (arg == "--overwrite") {
            s.config.overwrite = true;
            continue;
        }
        if (arg == "--update") {
            s.config.update = true;
            continue;
        }
        if (arg == "-q" || arg == "--quiet") {
            s.config.quiet = true;
            continue;
        }
        if (arg == "--dry-run") {
            s.config.dry_run = true;
            continue;
        }
        if (arg == "--elastic") {
            s.elastic_requested = true;
            continue;
        }

        const ValueOption* matched = nullptr;
        std::optional<std::string> value;
        for (const auto& option : cli::value_options()) {
            std::string_view name = option.name;
            if (arg == name) {
                matched = &option;
                break;
            }
            if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
                matched = &option;
                value = arg.substr(name.size() + 1);
                break;
            }
        }
        if (matched) {
            if (!value) {
                if (i + 1 >= arguments.size()) return usage_exit(matched->missing);
                value = arguments[++i];
            }
            if (auto error = cli::apply(s, matched->opt, *value)) return usage_exit(*error);
            continue;
        }
        if (!arg.empty() && arg.front() == '-') {
            const std::string guess = closest_option(arg);
            return usage_exit("Unrecognized argument: " + arg +
                              (guess.empty() ? "" : " (did you mean " + guess + "?)"));
        }
        s.positionals.push_back(arg);
    }

    RunConfig& c = s.config;
    c.parse_timeout_ms = s.timeout.value_or(900000);
    c.parse_timeout_enabled = !s.timeout || *s.timeout != 0;
    if (s.parallel && *s.parallel == 0) return usage_exit("--parallel must be > 0");
    if (s.config.resume && s.config.overwrite) {
        return usage_exit("--resume and --overwrite cannot be used together");
    }
    if (s.config.update && (s.config.resume || s.config.overwrite)) {
        return usage_exit(fmt::format("--update and {} cannot be used together",
                                      s.config.resume ? "--resume" : "--overwrite"));
    }
    // Every worker is a thread; far more than any machine runs at once only
    // ends in every file failing to start.
    if (s.parallel && *s.parallel > kMaxWorkers) {
        return usage_exit(fmt::format("--parallel must be <= {}", kMaxWorkers));
    }
    c.workers = s.parallel.value_or(1);
    c.max_recursion_depth = at_least_one(s.depth, 8);
    c.max_attachment_bytes = at_least_one(s.attachment, 25000000);
    c.max_expanded_bytes = at_least_one(s.expanded, 20000000000ULL);
    c.max_archive_entries = at_least_one(s.entries, 100000);
    c.ocr_max_pages = at_least_one(s.ocr_pages, 500);
    c.max_text_bytes = at_least_one(s.text, 100000000);
    c.max_item_text_bytes = at_least_one(s.item_text, 100000000);

    std::optional<std::string> url = s.url;
    if (url && !is_http_url(*url)) {
        return usage_exit(fmt::format(
            "Invalid --elastic-url value '{}' (expected: http://host:port or https://host:port)",
            mask_url(*url)));
    }
    if (!url) {
        // Set but empty is how a shell unsets a variable for one command.
        if (auto it = environment.find("ELASTIC_URL");
            it != environment.end() && !is_blank(it->second)) {
            if (!is_http_url(it->second)) {
                return usage_exit(
                    fmt::format("Invalid ELASTIC_URL value '{}' (expected: http://host:port or "
                                "https://host:port)",
                                mask_url(it->second)));
            }
            url = it->second;
        }
    }
    if (url) {
        ElasticConfig e;
        e.url = *url;
        while (!e.url.empty() && e.url.back() == '/') e.url.pop_back();
        if (s.index) {
            e.index = *s.index;
        } else if (auto it = environment.find("ELASTIC_INDEX"); it != environment.end()) {
            e.index = it->second;
        }
        e.flush_interval = std::chrono::milliseconds(at_least_one(s.flush, 2000));
        e.bulk_size = at_least_one(s.bulk, 200);
        // Beyond a day a bound is no bound; clamping keeps libcurl's long
        // and the clock arithmetic in range.
        constexpr std::uint64_t kDayMs = 86'400'000;
        e.connect_timeout =
            std::chrono::milliseconds(std::min(at_least_one(s.connect_timeout, 10000), kDayMs));
        e.request_timeout =
            std::chrono::milliseconds(std::min(at_least_one(s.request_timeout, 300000), kDayMs));
        e.stall_timeout =
            std::chrono::seconds(std::min<std::uint64_t>(at_least_one(s.stall, 60), 86400));
        c.elastic = std::move(e);
    } else if (s.elastic_requested) {
        return usage_exit(
            "Elasticsearch enabled but URL is missing. Provide --elastic-url or ELASTIC_URL.");
    }

    if (s.shard_count && !s.shard_auto) {
        return usage_exit("--shard-count goes with --shard auto (--shard K/N names the count)");
    }
    if (s.shard_auto) {
        auto resolved = shard_from_scheduler(environment, s.shard_count);
        if (auto* error = std::get_if<std::string>(&resolved)) return usage_exit(*error);
        auto& choice = std::get<ShardChoice>(resolved);
        c.shard = choice.shard;
        c.shard_origin = std::move(choice.origin);
    }
    // Shares are planned over the whole tree: a file added, changed or
    // removed anywhere moves others between shares, so one shard's update
    // would delete what another shard reads.
    if (c.update && c.shard) {
        return usage_exit(
            "--update cannot be used with --shard: a changed tree moves files between shards; "
            "update with one run over the whole tree");
    }

    if (s.positionals.empty()) {
        return usage_exit("Missing required parameters: <input_dir> <output_dir>");
    }
    if (s.positionals.size() == 1) {
        return usage_exit("Missing required parameter: <output_dir>");
    }
    if (s.positionals.size() > 2) {
        return usage_exit(
            "Too many positional parameters. Expected: corvel <input_dir> <output_dir> [options]");
    }
    c.input_dir = s.positionals[0];
    c.output_dir = s.positionals[1];
    return std::move(s.config);
}

RunConfig parse_command_line(const std::vector<std::string>& arguments,
                             const Environment& environment) {
    auto outcome = scan_command_line(arguments, environment);
    if (auto* config = std::get_if<RunConfig>(&outcome)) return std::move(*config);
    const auto& exit = std::get<CliExit>(outcome);
    std::fwrite(exit.stdout_text.data(), 1, exit.stdout_text.size(), stdout);
    std::fwrite(exit.stderr_text.data(), 1, exit.stderr_text.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(exit.status);
}

}  // namespace corvel
