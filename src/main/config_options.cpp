/*
 * Turns the text of value-taking command-line options into settings on a Scan that the caller
 * builds up one option at a time. value_options exposes the table that pairs each such option name
 * with its Opt and the message for when its value is absent. apply switches on the Opt and either
 * writes straight into s.config or, for numbers that are defaulted and clamped once the scan ends,
 * fills one of Scan's optional slots. parse_number and split_patterns are the shared parsers.
 * Every rejection comes back as a message string, never an exception, and success returns nothing.
 */
#include "main/config_options.h"

#include "base/encoding.h"
#include "base/unicode.h"

namespace corvel::cli {

// Accepts one optional leading '+' and then decimal digits only, so "+42" gives 42, while "", "+",
// " 7", "-1" and "1_000" all give nothing.
std::optional<std::uint64_t> parse_number(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Checks, before multiplying, that value*10+d cannot pass UINT64_MAX. For example, with
        // value 1844674407370955161, the digit 5 gives (MAX-5)/10 = 1844674407370955161, which is
        // accepted and yields exactly UINT64_MAX, while the digit 6 gives 1844674407370955160,
        // which is below value and so is rejected.
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

namespace {

// Splits at every comma, trims each piece with trim_unicode and drops pieces left empty, so "
// *.pdf,, *.doc ," gives {"*.pdf", "*.doc"}. A pattern therefore cannot contain a comma.
std::vector<std::string> split_patterns(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = text.find(',', start);
        // When no comma is left, the length is npos, which takes the rest of the text.
        std::string_view piece = std::string_view(text).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start);
        piece = trim_unicode(piece);
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Each row holds the option's name, the Opt that apply switches on, and the message to report when
// the option is given without a value.
const ValueOption kValueOptions[] = {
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
    {"--shard", Opt::shard, "--shard requires a value: K/N or auto"},
    {"--shard-count", Opt::shard_count, "--shard-count requires a numeric argument"},
    {"--split-mailbox-bytes", Opt::split_mailbox,
     "--split-mailbox-bytes requires a numeric argument"},
    {"--progress", Opt::progress, "--progress requires a value: auto|always|never"},
    {"--progress-every", Opt::progress_every, "--progress-every requires a numeric argument"},
    {"--summary-json", Opt::summary_json, "--summary-json requires a file path"},
};

}  // namespace

// The span views a static array, so it stays valid for the whole run.
std::span<const ValueOption> value_options() { return kValueOptions; }

std::optional<std::string> apply(Scan& s, Opt opt, const std::string& value) {
    // Writes the slot only when the text parses. A repeated option therefore keeps its last valid
    // value, and a bad value is reported rather than stored.
    auto number = [&](std::optional<std::uint64_t>& slot,
                      const char* invalid) -> std::optional<std::string> {
        auto n = parse_number(value);
        if (!n) return std::string(invalid);
        slot = *n;
        return std::nullopt;
    };
    switch (opt) {
        // Level names are trimmed and compared case-insensitively, and "warning" is taken as
        // "warn".
        case Opt::log_level: {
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
        // Appends rather than replaces, so "--include a --include b,c" collects all three
        // patterns.
        case Opt::include:
            for (auto& p : split_patterns(value)) s.config.include_patterns.push_back(std::move(p));
            return std::nullopt;
        case Opt::exclude:
            for (auto& p : split_patterns(value)) s.config.exclude_patterns.push_back(std::move(p));
            return std::nullopt;
        case Opt::parse_timeout:
            return number(s.timeout, "Invalid --parse-timeout-ms value");
        case Opt::parallel:
            return number(s.parallel, "Invalid --parallel value");
        // Giving an interval also turns stats on. Zero is not rejected here.
        case Opt::stats_every: {
            auto n = parse_number(value);
            if (!n) return "Invalid --stats-every value";
            s.config.stats_enabled = true;
            s.config.stats_interval_secs = *n;
            return std::nullopt;
        }
        // Only the URL marks Elasticsearch as requested, and the index and tuning values alone do
        // not. They sit in Scan until the end of the scan.
        case Opt::elastic_url:
            s.url = value;
            s.elastic_requested = true;
            return std::nullopt;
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
        // "auto" sets ocr_enabled as well as ocr_auto, so code that checks only ocr_enabled still
        // sees OCR as on.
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
            // Values made only of blanks are refused, but an accepted value is stored as typed,
            // without trimming.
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
        // Zero is refused, since a zero period between progress lines would make no sense.
        case Opt::progress_every: {
            auto n = parse_number(value);
            if (!n || *n == 0) return "Invalid --progress-every value (expected: seconds > 0)";
            s.config.progress_every_secs = *n;
            return std::nullopt;
        }
        // The last --shard wins. "auto" drops any K/N given earlier, and an explicit K/N clears
        // shard_auto. An invalid K/N leaves shard empty and shard_auto false when the error is
        // returned.
        case Opt::shard:
            s.shard_auto = ascii_lower(trim_unicode(value)) == "auto";
            if (s.shard_auto) {
                s.config.shard.reset();
                return std::nullopt;
            }
            s.config.shard = parse_shard(value);
            if (!s.config.shard) {
                return "Invalid --shard value (expected: K/N with 1 <= K <= N, or auto)";
            }
            // The origin keeps the value exactly as typed, for messages that say where the shard
            // came from.
            s.config.shard_origin = "--shard " + value;
            return std::nullopt;
        // Only the count is stored here, and it must be at least 1.
        case Opt::shard_count: {
            auto n = parse_number(value);
            if (!n || *n == 0) return "Invalid --shard-count value (expected: a number >= 1)";
            s.shard_count = *n;
            return std::nullopt;
        }
        // A size of zero is refused, so a mailbox can never be cut into parts of zero bytes.
        case Opt::split_mailbox: {
            auto n = parse_number(value);
            if (!n || *n == 0) {
                return "Invalid --split-mailbox-bytes value (expected: a number of bytes >= 1)";
            }
            s.config.split_mailbox_bytes = *n;
            return std::nullopt;
        }
    }
    // Each named Opt returns inside the switch, so only a value outside the enumerators reaches
    // this line.
    return std::nullopt;
}

}  // namespace corvel::cli
