/*
 * Pins the command-line scanner: scan_command_line turns an argument list and an environment into
 * either a RunConfig or a CliExit carrying an exit status and the text for stdout and stderr. Two
 * helpers unwrap that variant, one checking the shape of a usage error and returning its message,
 * the other returning the configuration and failing the test on any exit. The tests cover error
 * messages and the order in which they win, help and version, defaults and clamping, URL parsing
 * and masking, progress and shard options, and the agreement of the option table with the help,
 * manual page and completion script.
 */
#include "main/config.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

using Args = std::vector<std::string>;

// Returns a usage error's message with the fixed two-line hint removed, after checking status 2,
// empty stdout and that stderr ends with that hint; when the scan yields a configuration it
// returns the "<no error>" marker, which fails the caller's comparison with a readable value.
std::string usage_error(const Args& args, const Environment& env = {}) {
    auto outcome = scan_command_line(args, env);
    auto* exit = std::get_if<CliExit>(&outcome);
    if (!exit) return "<no error>";
    EXPECT_EQ(exit->status, 2);
    EXPECT_TRUE(exit->stdout_text.empty());
    // Requiring the text to be strictly longer than the hint means a usage error must carry a
    // message of its own before it.
    const std::string tail =
        "\n\nMinimal usage: corvel <input_dir> <output_dir>\nUse -h for full help.\n";
    EXPECT_TRUE(
        exit->stderr_text.size() > tail.size() &&
        exit->stderr_text.compare(exit->stderr_text.size() - tail.size(), tail.size(), tail) == 0)
        << exit->stderr_text;
    return exit->stderr_text.substr(0, exit->stderr_text.size() - tail.size());
}

// On an exit this records a nonfatal failure showing the stderr text and returns a default
// RunConfig, so the test goes on and its later expectations report too.
RunConfig config_of(const Args& args, const Environment& env = {}) {
    auto outcome = scan_command_line(args, env);
    auto* config = std::get_if<RunConfig>(&outcome);
    if (!config) {
        ADD_FAILURE() << "unexpected exit: " << std::get<CliExit>(outcome).stderr_text;
        return {};
    }
    return *config;
}

// The first problem met from left to right decides the message: with only "--parallel 0" the value
// error wins over the missing positionals. Numeric values are refused with spaces around them,
// with a leading '-', or at one past the largest 64-bit unsigned value.
TEST(CommandLine, ErrorsAndTheirMessages) {
    struct Case {
        Args args;
        std::string message;
    } cases[] = {
        {{}, "Missing required parameters: <input_dir> <output_dir>"},
        {{"a"}, "Missing required parameter: <output_dir>"},
        {{"a", "b", "c"},
         "Too many positional parameters. Expected: corvel <input_dir> <output_dir> [options]"},
        {{"a", "b", "--elastic"},
         "Elasticsearch enabled but URL is missing. Provide --elastic-url or ELASTIC_URL."},
        {{"--parallel", "0"}, "--parallel must be > 0"},
        {{"a", "b", "--parallel="}, "Invalid --parallel value"},
        {{"a", "b", "--parallel"}, "--parallel requires a numeric argument"},
        {{"a", "b", "--parallel", " 4"}, "Invalid --parallel value"},
        {{"a", "b", "--parallel", "4 "}, "Invalid --parallel value"},
        {{"a", "b", "--parallel", "-4"}, "Invalid --parallel value"},
        {{"a", "b", "--parallel", "18446744073709551616"}, "Invalid --parallel value"},
        {{"a", "b", "--ocr-lang", "   "}, "--ocr-lang cannot be empty"},
        {{"a", "b", "--ocr-lang"}, "--ocr-lang requires a value"},
        {{"a", "b", "--ocr", "maybe"}, "Invalid --ocr value (expected: off|on|auto)"},
        {{"a", "b", "--ocr"}, "--ocr requires a value: off|on|auto"},
        {{"a", "b", "--log-level", "loud"},
         "Invalid --log-level value (expected: error|warn|info|verbose)"},
        {{"a", "b", "--log-level"}, "--log-level requires a value: error|warn|info|verbose"},
        {{"a", "b", "--include"}, "--include requires a comma-separated list"},
        {{"a", "b", "--exclude"}, "--exclude requires a comma-separated list"},
        {{"a", "b", "--stats-every", "x"}, "Invalid --stats-every value"},
        {{"a", "b", "--elastic-url"}, "--elastic-url requires a URL argument"},
        {{"a", "b", "--elastic-index"}, "--elastic-index requires an index name argument"},
        {{"a", "b", "--elastic-bulk-size=x"}, "Invalid --elastic-bulk-size value"},
        {{"a", "b", "--elastic-flush-ms=x"}, "Invalid --elastic-flush-ms value"},
        {{"a", "b", "--elastic-connect-timeout-ms=x"},
         "Invalid --elastic-connect-timeout-ms value"},
        {{"a", "b", "--elastic-timeout-ms", "-1"}, "Invalid --elastic-timeout-ms value"},
        {{"a", "b", "--elastic-stall-secs"}, "--elastic-stall-secs requires a numeric argument"},
        {{"a", "b", "--max-recursion-depth=x"}, "Invalid --max-recursion-depth value"},
        {{"a", "b", "--max-attachment-bytes"},
         "--max-attachment-bytes requires a numeric argument"},
        {{"a", "b", "--max-expanded-bytes=1.5"}, "Invalid --max-expanded-bytes value"},
        {{"a", "b", "--parse-timeout-ms", "soon"}, "Invalid --parse-timeout-ms value"},
        {{"a", "b", "-"}, "Unrecognized argument: -"},
        {{"a", "b", "--frobnicate"}, "Unrecognized argument: --frobnicate"},
        {{"a", "b", "--office"}, "Unrecognized argument: --office"},
        {{"a", "b", "--verbose=1"}, "Unrecognized argument: --verbose=1"},
        {{"a", "b", "--office-workers", "3"},
         "All --office-* options were removed; worker pool is now unified."},
        {{"a", "b", "--verbose"}, "--verbose is replaced by --log-level verbose"},
        {{"a", "b", "--shard"}, "--shard requires a value: K/N or auto"},
        {{"a", "b", "--shard", "0/3"},
         "Invalid --shard value (expected: K/N with 1 <= K <= N, or auto)"},
        {{"a", "b", "--shard=4/3"},
         "Invalid --shard value (expected: K/N with 1 <= K <= N, or auto)"},
        {{"a", "b", "--shard", "1/0"},
         "Invalid --shard value (expected: K/N with 1 <= K <= N, or auto)"},
        {{"a", "b", "--shard", "1 /3"},
         "Invalid --shard value (expected: K/N with 1 <= K <= N, or auto)"},
        {{"a", "b", "--shard", "1/3/5"},
         "Invalid --shard value (expected: K/N with 1 <= K <= N, or auto)"},
        {{"a", "b", "--shard", "2"},
         "Invalid --shard value (expected: K/N with 1 <= K <= N, or auto)"},
        {{"a", "b", "--shard", "1/18446744073709551616"},
         "Invalid --shard value (expected: K/N with 1 <= K <= N, or auto)"},
        {{"--source=x"},
         "--source/--output are no longer supported; pass <input_dir> <output_dir> as positional "
         "parameters"},
        {{"--output"},
         "--source/--output are no longer supported; pass <input_dir> <output_dir> as positional "
         "parameters"},
        {{"--format=json"},
         "--format has been removed; item.json is always emitted as the sole per-item output"},
        // The first bad argument wins, even over a later -h.
        {{"--bogus", "-h"}, "Unrecognized argument: --bogus"},
    };
    // SCOPED_TRACE adds the printed argument list to any failure inside the loop, since the
    // message alone does not say which arguments produced it.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(usage_error(c.args), c.message);
    }
}

// -h acts as soon as it is met and exits 0 with the help on stdout even though an unknown option
// follows; --version likewise exits after only one positional has been given.
TEST(CommandLine, HelpAndVersionActWhenMet) {
    auto help = scan_command_line({"-h", "--bogus"}, {});
    ASSERT_TRUE(std::holds_alternative<CliExit>(help));
    EXPECT_EQ(std::get<CliExit>(help).status, 0);
    EXPECT_EQ(std::get<CliExit>(help).stdout_text, help_text());

    auto version = scan_command_line({"a", "--version"}, {});
    ASSERT_TRUE(std::holds_alternative<CliExit>(version));
    EXPECT_EQ(std::get<CliExit>(version).stdout_text, "corvel 1.0.1\n");
}

TEST(CommandLine, HelpFitsEightyColumnsAndListsEveryOption) {
    const std::string help = help_text();
    // The usage line must start two characters past the first newline, so the help opens with a
    // one-line description followed by exactly one blank line.
    EXPECT_EQ(help.find("Usage: corvel <input_dir> <output_dir> [options]\n"), help.find('\n') + 2)
        << "a one-line description, then the usage line";
    std::size_t start = 0;
    // Every line must end in '\n', which also means the help ends with one, and must be at most 80
    // characters long, the newline not counted.
    while (start < help.size()) {
        const std::size_t end = help.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "the help ends with a newline";
        EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
        start = end + 1;
    }
    for (const char* heading :
         {"\nExamples:\n", "\nExit status:\n", "\nOutputs, in <output_dir>:\n", "\nPatterns:\n",
          "\nEnvironment:\n"}) {
        EXPECT_NE(help.find(heading), std::string::npos) << heading;
    }
    // Every option the table documents is one the scanner knows, and shows
    // in the help, the manual page and the completion script.
    const std::string man = man_page();
    const std::string completion = bash_completion();
    // For each documented option the help must show two spaces and then its names column, the
    // completion script must hold its name, and the manual page must hold it with each '-' written
    // as roff's "\-".
    for (const OptionDoc& d : option_docs()) {
        EXPECT_NE(help.find(std::string("  ") + d.names), std::string::npos) << d.name;
        EXPECT_NE(completion.find(d.name), std::string::npos) << d.name;
        std::string in_roff;
        for (char c : std::string(d.name))
            in_roff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(man.find(in_roff), std::string::npos) << d.name;
        std::vector<std::string> args = {"in", "out", d.name};
        // An option that takes a value gets one, so the scan does not stop at a missing value:
        // most get an empty string, which may still be rejected, and --shard gets "1/2". Any exit
        // other than an unknown-argument error still shows the scanner knows the name.
        if (*d.value) args.push_back(std::string(d.name) == "--shard" ? "1/2" : "");
        auto outcome = scan_command_line(args, {});
        if (auto* exit = std::get_if<CliExit>(&outcome)) {
            EXPECT_EQ(exit->stderr_text.find("Unrecognized argument"), std::string::npos)
                << d.name << ": " << exit->stderr_text;
        }
    }
}

// Near misses, including a single-dash form and a name given with "=value", get the closest known
// option suggested, while the message keeps the argument exactly as typed; names with no close
// match get no suggestion.
TEST(CommandLine, MistypedOptionsGetASuggestion) {
    struct Case {
        Args args;
        std::string message;
    } cases[] = {
        {{"a", "b", "--paralel", "4"},
         "Unrecognized argument: --paralel (did you mean --parallel?)"},
        {{"a", "b", "--exlude=x"}, "Unrecognized argument: --exlude=x (did you mean --exclude?)"},
        {{"a", "b", "-parallel"}, "Unrecognized argument: -parallel (did you mean --parallel?)"},
        {{"a", "b", "--dryrun"}, "Unrecognized argument: --dryrun (did you mean --dry-run?)"},
        {{"a", "b", "--bogus"}, "Unrecognized argument: --bogus"},
        {{"a", "b", "-x"}, "Unrecognized argument: -x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(usage_error(c.args), c.message);
    }
}

// Rejected are other schemes, an empty or missing host, a non-numeric or too large port and a
// space in the host. Accepted are an upper-case scheme, user info with a path, a bracketed IPv6
// host and a missing port.
TEST(CommandLine, ElasticUrlMustParse) {
    for (const char* bad : {"notaurl", "ftp://h:9200", "http://", "http://:9200", "http://h:port",
                            "http://h h:9200", "http://h:1234567"}) {
        EXPECT_EQ(usage_error({"in", "out", "--elastic-url", bad}),
                  std::string("Invalid --elastic-url value '") + bad +
                      "' (expected: http://host:port or https://host:port)");
    }
    for (const char* good :
         {"http://h:9200", "HTTPS://user:pw@h.example/prefix", "http://[::1]:9200", "http://h"}) {
        EXPECT_TRUE(config_of({"in", "out", "--elastic-url", good}).elastic) << good;
    }
    // The environment variable is held to the same rule and named in the message, so a host:port
    // without a scheme fails here as well.
    EXPECT_EQ(usage_error({"in", "out"}, {{"ELASTIC_URL", "localhost:9200"}}),
              "Invalid ELASTIC_URL value 'localhost:9200' (expected: http://host:port or "
              "https://host:port)");
    // An empty variable is no URL: no indexing, and --elastic still asks for one.
    EXPECT_FALSE(config_of({"in", "out"}, {{"ELASTIC_URL", ""}}).elastic);
    EXPECT_EQ(usage_error({"in", "out", "--elastic"}, {{"ELASTIC_URL", ""}}),
              "Elasticsearch enabled but URL is missing. Provide --elastic-url or ELASTIC_URL.");
}

// Progress values are trimmed and matched without regard to case (" Never"), the "=value" form
// works, and -q sets quiet.
TEST(CommandLine, ProgressOptions) {
    const RunConfig d = config_of({"in", "out"});
    EXPECT_EQ(d.progress, ProgressMode::automatic);
    EXPECT_EQ(d.progress_every_secs, 30u);
    EXPECT_FALSE(d.quiet);
    const RunConfig c =
        config_of({"in", "out", "--progress", " Never", "--progress-every=5", "-q"});
    EXPECT_EQ(c.progress, ProgressMode::never);
    EXPECT_EQ(c.progress_every_secs, 5u);
    EXPECT_TRUE(c.quiet);
    EXPECT_EQ(config_of({"in", "out", "--progress=always"}).progress, ProgressMode::always);
    EXPECT_EQ(usage_error({"in", "out", "--progress", "sometimes"}),
              "Invalid --progress value (expected: auto|always|never)");
    // An interval of 0 is refused instead of being clamped.
    EXPECT_EQ(usage_error({"in", "out", "--progress-every", "0"}),
              "Invalid --progress-every value (expected: seconds > 0)");
}

// The default is 2^31 bytes; values above the 32-bit range are kept as given, while 0, negative
// numbers and unit suffixes are refused.
TEST(CommandLine, SplitMailboxBytes) {
    EXPECT_EQ(config_of({"in", "out"}).split_mailbox_bytes, 2147483648u);
    EXPECT_EQ(config_of({"in", "out", "--shard", "1/2", "--split-mailbox-bytes=5000000000"})
                  .split_mailbox_bytes,
              5000000000u);
    for (const char* bad : {"0", "-1", "2GiB"}) {
        EXPECT_EQ(usage_error({"in", "out", "--split-mailbox-bytes", bad}),
                  "Invalid --split-mailbox-bytes value (expected: a number of bytes >= 1)")
            << bad;
    }
}

// Defaults when only the two positionals are given.
TEST(CommandLine, ValuesDefaultsAndClamping) {
    RunConfig d = config_of({"in", "out"});
    EXPECT_EQ(d.input_dir, "in");
    EXPECT_EQ(d.output_dir, "out");
    EXPECT_EQ(d.workers, 1u);
    EXPECT_EQ(d.parse_timeout_ms, 900000u);
    EXPECT_TRUE(d.parse_timeout_enabled);
    EXPECT_EQ(d.max_recursion_depth, 8u);
    EXPECT_EQ(d.max_attachment_bytes, 25000000u);
    EXPECT_EQ(d.max_expanded_bytes, 20000000000u);
    EXPECT_FALSE(d.elastic.has_value());
    EXPECT_EQ(d.ocr_lang, "eng");

    // Positionals may be interleaved with options and "+4" is accepted. A recursion depth of 0
    // becomes 1, and a parse timeout of 0 turns the timeout off. Include lists are split on commas
    // with blank items dropped, and a repeated --include appends. The last --ocr-lang swallows
    // "--stats" as its value, so stats are switched on by --stats-every alone.
    RunConfig c = config_of({"in",
                             "--parallel=+4",
                             "out",
                             "--max-recursion-depth",
                             "0",
                             "--parse-timeout-ms",
                             "0",
                             "--log-level",
                             "  VERBOSE ",
                             "--include",
                             "a, ,b",
                             "--include=c",
                             "--exclude",
                             ",x,",
                             "--ocr-lang",
                             " deu",
                             "--ocr",
                             " ON",
                             "--stats-every",
                             "0",
                             "--ocr-lang",
                             "--stats"});
    EXPECT_EQ(c.workers, 4u);
    EXPECT_EQ(c.max_recursion_depth, 1u);
    EXPECT_FALSE(c.parse_timeout_enabled);
    EXPECT_EQ(c.log_level, LogLevel::verbose);
    EXPECT_EQ(c.include_patterns, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(c.exclude_patterns, (std::vector<std::string>{"x"}));
    EXPECT_TRUE(c.ocr_enabled);
    EXPECT_EQ(c.ocr_lang, "--stats");  // the value is consumed whatever it looks like
    EXPECT_TRUE(c.stats_enabled);
    EXPECT_EQ(c.stats_interval_secs, 0u);

    // Unlike --log-level and --ocr, the --ocr-lang value is stored untrimmed; "warning" is taken
    // as the warn level.
    EXPECT_EQ(config_of({"in", "out", "--log-level=warning"}).log_level, LogLevel::warn);
    EXPECT_EQ(config_of({"in", "out", "--ocr-lang", " deu"}).ocr_lang, " deu");
    const RunConfig automatic = config_of({"in", "out", "--ocr", "Auto"});
    EXPECT_TRUE(automatic.ocr_enabled);
    EXPECT_TRUE(automatic.ocr_auto);
    // A later --ocr value replaces an earlier one, so "on" after "auto" clears ocr_auto.
    const RunConfig on = config_of({"in", "out", "--ocr", "auto", "--ocr", "on"});
    EXPECT_TRUE(on.ocr_enabled);
    EXPECT_FALSE(on.ocr_auto);
}

// Trailing slashes are cut from the URL, the index defaults to "corvel-items", and a bulk size or
// flush interval of 0 becomes 1.
TEST(CommandLine, ElasticFromOptionsAndEnvironment) {
    RunConfig a = config_of({"in", "out", "--elastic-url", "http://h:9200//", "--elastic-bulk-size",
                             "0", "--elastic-flush-ms", "0"});
    ASSERT_TRUE(a.elastic);
    EXPECT_EQ(a.elastic->url, "http://h:9200");
    EXPECT_EQ(a.elastic->index, "corvel-items");
    EXPECT_EQ(a.elastic->bulk_size, 1u);
    EXPECT_EQ(a.elastic->flush_interval.count(), 1);

    // The environment alone can set the URL and index; an empty CORVEL_OCR_LANG gives an empty
    // language, whereas a blank --ocr-lang value is an error.
    RunConfig b = config_of(
        {"in", "out"},
        {{"ELASTIC_URL", "http://e/"}, {"ELASTIC_INDEX", "idx"}, {"CORVEL_OCR_LANG", ""}});
    ASSERT_TRUE(b.elastic);
    EXPECT_EQ(b.elastic->url, "http://e");
    EXPECT_EQ(b.elastic->index, "idx");
    EXPECT_EQ(b.ocr_lang, "");

    // An empty URL given on the command line does not parse.
    EXPECT_EQ(usage_error({"in", "out", "--elastic-url="}),
              "Invalid --elastic-url value '' (expected: http://host:port or https://host:port)");
    // Nor does one whose password holds a raw '#', shown without it.
    EXPECT_EQ(usage_error({"in", "out", "--elastic-url", "http://u:se#cret@h:9200"}),
              "Invalid --elastic-url value 'http://u:***@h:9200' (expected: http://host:port or "
              "https://host:port)");
    // A password is masked as *** in the message; this URL is refused for its non-numeric port.
    EXPECT_EQ(usage_error({"in", "out"}, {{"ELASTIC_URL", "http://u:p?w@h:x"}}),
              "Invalid ELASTIC_URL value 'http://u:***@h:x' (expected: http://host:port or "
              "https://host:port)");
}

// Defaults are 10 s to connect, 300 s per request and 60 s of stall; a connect timeout of 0
// becomes 1 ms, and an over-large request timeout is clamped to 86400000 ms, one day.
TEST(CommandLine, ElasticTimeoutsHaveBoundedDefaults) {
    RunConfig d = config_of({"in", "out", "--elastic-url", "http://h:9200"});
    ASSERT_TRUE(d.elastic);
    EXPECT_EQ(d.elastic->connect_timeout.count(), 10000);
    EXPECT_EQ(d.elastic->request_timeout.count(), 300000);
    EXPECT_EQ(d.elastic->stall_timeout.count(), 60);
    RunConfig c =
        config_of({"in", "out", "--elastic-url", "http://h:9200", "--elastic-connect-timeout-ms",
                   "0", "--elastic-timeout-ms", "99999999999", "--elastic-stall-secs", "5"});
    ASSERT_TRUE(c.elastic);
    // 0 is not "no bound": every request stays bounded.
    EXPECT_EQ(c.elastic->connect_timeout.count(), 1);
    EXPECT_EQ(c.elastic->request_timeout.count(), 86400000);
    EXPECT_EQ(c.elastic->stall_timeout.count(), 5);
}

// "K/N" is stored as a 1-based index and a count, and no shard is set by default.
TEST(CommandLine, ShardSelectsTopLevelIdsByResidue) {
    RunConfig c = config_of({"in", "out", "--shard", "2/3"});
    ASSERT_TRUE(c.shard);
    EXPECT_EQ(c.shard->index, 2u);
    EXPECT_EQ(c.shard->count, 3u);
    EXPECT_FALSE(config_of({"in", "out"}).shard);

    // SHA-1("abc") read as a number is 2 mod 3, 4 mod 7 and
    // 13787563379221085252 mod 2^64-1.
    const std::string id = "a9993e364706816aba3e25717850c26c9cd0d89d";
    // The shard chosen is the residue plus one: residue 2 mod 3 selects shard 3 of 3, residue 4
    // mod 7 selects 5 of 7, and with a count of UINT64_MAX the residue given above selects the
    // index one higher, while 1/1 takes every id.
    for (std::uint64_t k = 1; k <= 3; ++k) EXPECT_EQ(in_shard(id, {k, 3}), k == 3) << k;
    EXPECT_TRUE(in_shard(id, {5, 7}));
    EXPECT_TRUE(in_shard(id, {13787563379221085253ULL, UINT64_MAX}));
    EXPECT_TRUE(in_shard(id, {1, 1}));
}

}  // namespace
}  // namespace corvel
