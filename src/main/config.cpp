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

namespace corvel {

namespace {

struct Usage {
    std::string message;
};

// Usage errors exit with status 2 and print only to stderr, each followed by the short usage hint.
CliExit usage_exit(const std::string& message) {
    CliExit e;
    e.status = 2;
    e.stderr_text =
        message + "\n\nMinimal usage: corvel <input_dir> <output_dir>\nUse -h for full help.\n";
    return e;
}

// Accepts an optional leading '+' and then ASCII digits only; an empty value, a sign alone,
// spaces, '-' or any other character gives nothing.
std::optional<std::uint64_t> parse_number(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Rejects a digit that would overflow before multiplying: "18446744073709551615" passes,
        // but "18446744073709551616" fails at its last digit because 1844674407370955161 exceeds
        // (UINT64_MAX - 6) / 10 = 1844674407370955160.
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Splits on every comma and trims each piece with trim_unicode, dropping empty pieces: "a, ,b,"
// gives {"a", "b"} and an empty text gives no patterns.
std::vector<std::string> split_patterns(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = text.find(',', start);
        std::string_view piece = std::string_view(text).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start);
        piece = trim_unicode(piece);
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// One tag per option that takes a value; apply switches on it.
enum class Opt {
    log_level,
    include,
    exclude,
    parse_timeout,
    parallel,
    stats_every,
    elastic_url,
    elastic_index,
    elastic_bulk,
    elastic_flush,
    elastic_connect,
    elastic_timeout,
    elastic_stall,
    max_depth,
    max_attachment,
    max_expanded,
    max_entries,
    max_text,
    max_item_text,
    ocr,
    ocr_lang,
    ocr_max_pages,
    shard,
    progress,
    progress_every,
    summary_json,
};

// missing is the usage message for when the option is the last argument and has no value.
struct ValueOption {
    const char* name;
    Opt opt;
    const char* missing;
};

// A match needs the exact name or the name followed by '=', so --ocr never claims --ocr-lang or
// --ocr-max-pages, and the order of entries does not decide which one matches.
constexpr ValueOption kValueOptions[] = {
    {"--log-level", Opt::log_level, "--log-level requires a value: error|warn|info|verbose"},
    {"--include", Opt::include, "--include requires a comma-separated list"},
    {"--exclude", Opt::exclude, "--exclude requires a comma-separated list"},
    {"--parse-timeout-ms", Opt::parse_timeout, "--parse-timeout-ms requires a numeric argument"},
    {"--parallel", Opt::parallel, "--parallel requires a numeric argument"},
    {"--stats-every", Opt::stats_every, "--stats-every requires a numeric argument"},
    {"--elastic-url", Opt::elastic_url, "--elastic-url requires a URL argument"},
    {"--elastic-index", Opt::elastic_index, "--elastic-index requires an index name argument"},
    {"--elastic-bulk-size", Opt::elastic_bulk, "--elastic-bulk-size requires a numeric argument"},
    {"--elastic-flush-ms", Opt::elastic_flush, "--elastic-flush-ms requires a numeric argument"},
    {"--elastic-connect-timeout-ms", Opt::elastic_connect,
     "--elastic-connect-timeout-ms requires a numeric argument"},
    {"--elastic-timeout-ms", Opt::elastic_timeout,
     "--elastic-timeout-ms requires a numeric argument"},
    {"--elastic-stall-secs", Opt::elastic_stall,
     "--elastic-stall-secs requires a numeric argument"},
    {"--max-recursion-depth", Opt::max_depth, "--max-recursion-depth requires a numeric argument"},
    {"--max-attachment-bytes", Opt::max_attachment,
     "--max-attachment-bytes requires a numeric argument"},
    {"--max-expanded-bytes", Opt::max_expanded, "--max-expanded-bytes requires a numeric argument"},
    {"--max-archive-entries", Opt::max_entries,
     "--max-archive-entries requires a numeric argument"},
    {"--max-text-bytes", Opt::max_text, "--max-text-bytes requires a numeric argument"},
    {"--max-item-text-bytes", Opt::max_item_text,
     "--max-item-text-bytes requires a numeric argument"},
    {"--ocr-max-pages", Opt::ocr_max_pages, "--ocr-max-pages requires a numeric argument"},
    {"--ocr", Opt::ocr, "--ocr requires a value: off|on|auto"},
    {"--ocr-lang", Opt::ocr_lang, "--ocr-lang requires a value"},
    {"--shard", Opt::shard, "--shard requires a value: K/N"},
    {"--progress", Opt::progress, "--progress requires a value: auto|always|never"},
    {"--progress-every", Opt::progress_every, "--progress-every requires a numeric argument"},
    {"--summary-json", Opt::summary_json, "--summary-json requires a file path"},
};

// substr clamps to the string's length, so a string shorter than the prefix compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Values gathered while scanning; defaults and clamping happen at the end.
struct Scan {
    RunConfig config;
    // Numeric options stay optional so that an absent one can take its default, while an explicit
    // 0 is clamped or rejected after the scan.
    std::optional<std::uint64_t> timeout, parallel, bulk, flush, depth, attachment, expanded, text;
    std::optional<std::uint64_t> entries, ocr_pages, item_text;
    std::optional<std::uint64_t> connect_timeout, request_timeout, stall;
    std::optional<std::string> url, index;
    // Set by --elastic or --elastic-url; consulted only when no URL is found, to report it
    // missing.
    bool elastic_requested = false;
    // Arguments not taken as options, in order; their count is checked only after every option is
    // applied.
    std::vector<std::string> positionals;
};

// Applies one option value; returns an error message or nothing.
std::optional<std::string> apply(Scan& s, Opt opt, const std::string& value) {
    // Each numeric option stores its value only on success; repeating an option overwrites the
    // earlier value.
    auto number = [&](std::optional<std::uint64_t>& slot,
                      const char* invalid) -> std::optional<std::string> {
        auto n = parse_number(value);
        if (!n) return std::string(invalid);
        slot = *n;
        return std::nullopt;
    };
    switch (opt) {
        case Opt::log_level: {
            // Trimmed and lowercased before the comparison, so " WARN " and "Warning" both select
            // warn.
            std::string v = ascii_lower(trim_unicode(value));
            if (v == "error")
                s.config.log_level = LogLevel::error;
            else if (v == "warn" || v == "warning")
                s.config.log_level = LogLevel::warn;
            else if (v == "info")
                s.config.log_level = LogLevel::info;
            else if (v == "verbose")
                s.config.log_level = LogLevel::verbose;
            else
                return "Invalid --log-level value (expected: error|warn|info|verbose)";
            return std::nullopt;
        }
        case Opt::include:
            // Repeated --include options add to the list instead of replacing it; --exclude below
            // does the same.
            for (auto& p : split_patterns(value)) s.config.include_patterns.push_back(std::move(p));
            return std::nullopt;
        case Opt::exclude:
            for (auto& p : split_patterns(value)) s.config.exclude_patterns.push_back(std::move(p));
            return std::nullopt;
        case Opt::parse_timeout:
            return number(s.timeout, "Invalid --parse-timeout-ms value");
        case Opt::parallel:
            return number(s.parallel, "Invalid --parallel value");
        // Also switches stats on, so --stats-every alone is enough; 0 is stored as given.
        case Opt::stats_every: {
            auto n = parse_number(value);
            if (!n) return "Invalid --stats-every value";
            s.config.stats_enabled = true;
            s.config.stats_interval_secs = *n;
            return std::nullopt;
        }
        // Stored unchecked here; the URL is validated after the scan, so only the last repetition
        // is checked.
        case Opt::elastic_url:
            s.url = value;
            s.elastic_requested = true;
            return std::nullopt;
        // Not checked; an empty name is stored as given.
        case Opt::elastic_index:
            s.index = value;
            return std::nullopt;
        case Opt::elastic_bulk:
            return number(s.bulk, "Invalid --elastic-bulk-size value");
        case Opt::elastic_flush:
            return number(s.flush, "Invalid --elastic-flush-ms value");
        case Opt::elastic_connect:
            return number(s.connect_timeout, "Invalid --elastic-connect-timeout-ms value");
        case Opt::elastic_timeout:
            return number(s.request_timeout, "Invalid --elastic-timeout-ms value");
        case Opt::elastic_stall:
            return number(s.stall, "Invalid --elastic-stall-secs value");
        case Opt::max_depth:
            return number(s.depth, "Invalid --max-recursion-depth value");
        case Opt::max_attachment:
            return number(s.attachment, "Invalid --max-attachment-bytes value");
        case Opt::max_expanded:
            return number(s.expanded, "Invalid --max-expanded-bytes value");
        case Opt::max_entries:
            return number(s.entries, "Invalid --max-archive-entries value");
        case Opt::ocr_max_pages:
            return number(s.ocr_pages, "Invalid --ocr-max-pages value");
        case Opt::max_text:
            return number(s.text, "Invalid --max-text-bytes value");
        case Opt::max_item_text:
            return number(s.item_text, "Invalid --max-item-text-bytes value");
        // The three modes map onto two flags: off clears both, on sets only ocr_enabled, auto sets
        // both.
        case Opt::ocr: {
            std::string v = ascii_lower(trim_unicode(value));
            if (v == "off")
                s.config.ocr_enabled = s.config.ocr_auto = false;
            else if (v == "on")
                s.config.ocr_enabled = true, s.config.ocr_auto = false;
            else if (v == "auto")
                s.config.ocr_enabled = s.config.ocr_auto = true;
            else
                return "Invalid --ocr value (expected: off|on|auto)";
            return std::nullopt;
        }
        case Opt::ocr_lang:
            // A blank value is rejected, but an accepted one is stored untrimmed.
            if (is_blank(value)) return "--ocr-lang cannot be empty";
            s.config.ocr_lang = value;
            return std::nullopt;
        case Opt::progress: {
            const std::string v = ascii_lower(trim_unicode(value));
            if (v == "auto")
                s.config.progress = ProgressMode::automatic;
            else if (v == "always")
                s.config.progress = ProgressMode::always;
            else if (v == "never")
                s.config.progress = ProgressMode::never;
            else
                return "Invalid --progress value (expected: auto|always|never)";
            return std::nullopt;
        }
        case Opt::summary_json:
            s.config.summary_json = value;
            return std::nullopt;
        case Opt::progress_every: {
            auto n = parse_number(value);
            // Unlike the clamped limits, zero is rejected here.
            if (!n || *n == 0) return "Invalid --progress-every value (expected: seconds > 0)";
            s.config.progress_every_secs = *n;
            return std::nullopt;
        }
        case Opt::shard:
            // parse_shard yields nothing for a bad value, which leaves the shard unset as well as
            // reporting the error.
            s.config.shard = parse_shard(value);
            if (!s.config.shard) return "Invalid --shard value (expected: K/N with 1 <= K <= N)";
            return std::nullopt;
    }
    return std::nullopt;
}

// http:// or https://, then a host (with an optional user and port), then
// anything. Checked here so a typing slip is a usage error, not a failed
// connection after start-up.
bool is_http_url(std::string_view url) {
    // The scheme is matched on a lowered copy, while the offsets below read the original, so the
    // host keeps its case.
    const std::string lower = ascii_lower(url);
    std::size_t rest;
    if (starts_with(lower, "http://")) {
        rest = 7;
    } else if (starts_with(lower, "https://")) {
        rest = 8;
    } else {
        return false;
    }
    std::string_view authority = url.substr(rest);
    // The authority ends at the first '/', '?' or '#'.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last '@' ends any user part, so a password containing '@' is skipped with it.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {  // [::1]:9200
        const std::size_t close = host.find(']');
        // A missing ']' and the empty "[]" both fail; what follows ']' is then checked as the port
        // part.
        if (close == std::string_view::npos || close == 1) return false;
        authority = host.substr(close + 1);
        host = host.substr(1, close - 1);
    } else {
        // The first colon splits host from port: "host:9200" leaves host "host" and port part
        // ":9200".
        const std::size_t colon = host.find(':');
        authority = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
        host = host.substr(0, colon);
    }
    if (host.empty()) return false;
    for (char c : host) {
        // ':' can appear only in a bracketed host, since an unbracketed one was cut at its first
        // colon; bytes from 0x80 up pass, so UTF-8 host names are accepted.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == ':' ||
                        static_cast<unsigned char>(c) >= 0x80;
        if (!ok) return false;
    }
    if (!authority.empty()) {
        // A port part must be ':' and one to five digits: ":9200" passes, while ":" and ":123456"
        // fail; text after ']' that does not start with ':' fails too.
        if (authority.front() != ':' || authority.size() == 1 || authority.size() > 6) return false;
        for (char c : authority.substr(1)) {
            if (c < '0' || c > '9') return false;
        }
    }
    return true;
}

// An absent value takes the fallback and an explicit 0 becomes 1: --max-recursion-depth 0 yields a
// depth of 1.
std::uint64_t at_least_one(std::optional<std::uint64_t> v, std::uint64_t fallback) {
    if (!v) return fallback;
    return *v == 0 ? 1 : *v;
}

}  // namespace

// Keeps only the three variables read later, and only values that are valid UTF-8; an unset
// variable is left out of the map.
Environment capture_environment() {
    Environment env;
    for (const char* name : {"ELASTIC_URL", "ELASTIC_INDEX", "CORVEL_OCR_LANG"}) {
        const char* value = std::getenv(name);
        if (value && is_valid_utf8(as_bytes(value))) env.emplace(name, value);
    }
    return env;
}

// Scans without printing anything: the result is either the finished configuration or the text and
// status to exit with.
std::variant<RunConfig, CliExit> scan_command_line(const std::vector<std::string>& arguments,
                                                   const Environment& environment) {
    Scan s;
    // Applied before the scan, so an --ocr-lang option anywhere on the line overrides the
    // environment.
    if (auto it = environment.find("CORVEL_OCR_LANG"); it != environment.end()) {
        s.config.ocr_lang = it->second;
    }

    // Arguments are handled left to right, and the first one that ends the run wins: "--bogus -h"
    // is a usage error, while "-h --bogus" prints help.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        // Help and version go to stdout with status 0.
        if (arg == "-h" || arg == "--help") return CliExit{0, help_text(), ""};
        if (arg == "-V" || arg == "--version")
            return CliExit{0, std::string(kVersionLine) + "\n", ""};
        // Both the separate and the '=' spelling of a removed option fail here, before they could
        // be reported as unrecognized.
        if (arg == "--source" || arg == "--output" || starts_with(arg, "--source=") ||
            starts_with(arg, "--output=")) {
            return usage_exit(
                "--source/--output are no longer supported; pass <input_dir> <output_dir> as "
                "positional parameters");
        }
        if (arg == "--format" || starts_with(arg, "--format=")) {
            return usage_exit(
                "--format has been removed; item.json is always emitted as the sole per-item "
                "output");
        }
        if (arg == "--verbose") return usage_exit("--verbose is replaced by --log-level verbose");
        // The prefix catches every --office- spelling, including any value attached with '='.
        if (starts_with(arg, "--office-")) {
            return usage_exit("All --office-* options were removed; worker pool is now unified.");
        }
        if (arg == "--runtime-stats") {
            s.config.runtime_stats = true;
            continue;
        }
        // A fixed 5-second interval; when --stats-every is also given, whichever comes later sets
        // the interval.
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
        for (const auto& option : kValueOptions) {
            std::string_view name = option.name;
            if (arg == name) {
                matched = &option;
                break;
            }
            // The length test comes first so that arg[name.size()] is in range.
            if (arg.size() > name.size() && starts_with(arg, name) && arg[name.size()] == '=') {
                matched = &option;
                value = arg.substr(name.size() + 1);
                break;
            }
        }
        if (matched) {
            if (!value) {
                // The next argument is taken whatever it is: "--include --dry-run" uses
                // "--dry-run" as the pattern list.
                if (i + 1 >= arguments.size()) return usage_exit(matched->missing);
                value = arguments[++i];
            }
            if (auto error = apply(s, matched->opt, *value)) return usage_exit(*error);
            continue;
        }
        // Any other argument starting with '-', even a lone "-", is rejected, with a suggestion
        // when closest_option finds one.
        if (!arg.empty() && arg.front() == '-') {
            const std::string guess = closest_option(arg);
            return usage_exit("Unrecognized argument: " + arg +
                              (guess.empty() ? "" : " (did you mean " + guess + "?)"));
        }
        // An empty argument also lands here as a positional.
        s.positionals.push_back(arg);
    }

    RunConfig& c = s.config;
    // Defaults to 900000 ms; an explicit 0 turns the timeout off and leaves the value at 0.
    c.parse_timeout_ms = s.timeout.value_or(900000);
    c.parse_timeout_enabled = !s.timeout || *s.timeout != 0;
    // The checks after the scan run in a fixed order, so these combination errors are reported
    // before a bad URL or missing directories; zero workers is rejected, not clamped.
    if (s.parallel && *s.parallel == 0) return usage_exit("--parallel must be > 0");
    if (s.config.resume && s.config.overwrite) {
        return usage_exit("--resume and --overwrite cannot be used together");
    }
    // Reached with only one of the two set, since both together already failed above.
    if (s.config.update && (s.config.resume || s.config.overwrite)) {
        return usage_exit(fmt::format("--update and {} cannot be used together",
                                      s.config.resume ? "--resume" : "--overwrite"));
    }
    // Every worker is a thread; far more than any machine runs at once only
    // ends in every file failing to start.
    if (s.parallel && *s.parallel > kMaxWorkers) {
        return usage_exit(fmt::format("--parallel must be <= {}", kMaxWorkers));
    }
    // One worker unless --parallel is given.
    c.workers = s.parallel.value_or(1);
    // Each limit takes its default when absent and becomes 1 when given as 0.
    c.max_recursion_depth = at_least_one(s.depth, 8);
    c.max_attachment_bytes = at_least_one(s.attachment, 25000000);
    c.max_expanded_bytes = at_least_one(s.expanded, 20000000000ULL);
    c.max_archive_entries = at_least_one(s.entries, 100000);
    c.ocr_max_pages = at_least_one(s.ocr_pages, 500);
    c.max_text_bytes = at_least_one(s.text, 100000000);
    c.max_item_text_bytes = at_least_one(s.item_text, 100000000);

    std::optional<std::string> url = s.url;
    // An explicit URL is checked first; the message shows it through mask_url.
    if (url && !is_http_url(*url)) {
        return usage_exit(fmt::format(
            "Invalid --elastic-url value '{}' (expected: http://host:port or https://host:port)",
            mask_url(*url)));
    }
    // ELASTIC_URL is read only when no --elastic-url was given, and an invalid value is a usage
    // error as well.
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
    // Any valid URL, from the option or the environment, turns Elasticsearch on even without
    // --elastic.
    if (url) {
        ElasticConfig e;
        e.url = *url;
        while (!e.url.empty() && e.url.back() == '/') e.url.pop_back();
        // The option wins over ELASTIC_INDEX; with neither, the index stays as ElasticConfig sets
        // it.
        if (s.index) {
            e.index = *s.index;
        } else if (auto it = environment.find("ELASTIC_INDEX"); it != environment.end()) {
            e.index = it->second;
        }
        // Flush defaults to 2000 ms and bulk size to 200, both at least 1.
        e.flush_interval = std::chrono::milliseconds(at_least_one(s.flush, 2000));
        e.bulk_size = at_least_one(s.bulk, 200);
        // Beyond a day a bound is no bound; clamping keeps libcurl's long
        // and the clock arithmetic in range.
        constexpr std::uint64_t kDayMs = 86'400'000;
        // Connect defaults to 10000 ms and request to 300000 ms; 0 becomes 1 ms, and 100000000 is
        // cut to 86400000.
        e.connect_timeout =
            std::chrono::milliseconds(std::min(at_least_one(s.connect_timeout, 10000), kDayMs));
        e.request_timeout =
            std::chrono::milliseconds(std::min(at_least_one(s.request_timeout, 300000), kDayMs));
        // The stall bound is in seconds: default 60, cap 86400.
        e.stall_timeout =
            std::chrono::seconds(std::min<std::uint64_t>(at_least_one(s.stall, 60), 86400));
        c.elastic = std::move(e);
    } else if (s.elastic_requested) {
        return usage_exit(
            "Elasticsearch enabled but URL is missing. Provide --elastic-url or ELASTIC_URL.");
    }

    // Positional counts are checked last, so any earlier error is reported first.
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
    // The first positional is the input directory and the second the output directory.
    c.input_dir = s.positionals[0];
    c.output_dir = s.positionals[1];
    return std::move(s.config);
}

// Returns only on success; otherwise writes the stdout text, then the stderr text, flushes both
// and exits with the given status.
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
