// The help text, the manual page and the bash completion script, all made
// from one table of options so they never disagree with each other.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "main/config.h"

namespace corvel {

namespace {

// Each of these texts and tables is used by both help_text and man_page, so an entry changed here
// changes both.
constexpr const char* kSummary =
    "corvel - turn mail, office and PDF files into item folders you can search";

constexpr const char* kDescription =
    "Reads every supported file below <input_dir> (PST/OST, .msg, .eml, .mbox, "
    "Office, OpenDocument, PDF, images, text, and the archives that hold them; "
    "message attachments and archive entries too) and writes one folder per "
    "message or document, each with an item.json, into <output_dir>.";

struct Example {
    const char* command;
    const char* what;
};
// In the help text each command is indented by two and its meaning by six on the line below; in
// the manual page each is a tagged paragraph with the command in bold.
constexpr Example kExamples[] = {
    {"corvel ./evidence ./out --parallel 4", "read a tree with four workers"},
    {"corvel ./evidence ./out --dry-run", "see what a run would read, write nothing"},
    {"corvel ./evidence ./out --include '*.pst,*.msg'", "only mailboxes and messages"},
    {"corvel ./evidence ./out --exclude 'Trash' --exclude '**/tmp/*.log'",
     "leave out a folder at any depth, and some files"},
    {"corvel ./evidence ./out --ocr auto --ocr-lang eng+deu", "recognise scanned pages"},
};

struct Output {
    const char* path;
    const char* what;
};
// The manual page sets each path in italics, the help text beside its meaning in the usual two
// columns.
constexpr Output kOutputs[] = {
    {"<path>/item_0001/item.json", "one folder per message or document"},
    {"hierarchy.manifest.jsonl", "every file, container and item, a line each"},
    {"exceptions.jsonl", "files read in part or not at all, with the reason"},
    {"exports/chunks.rag.jsonl", "text chunks, with --export-rag-jsonl"},
};

struct ExitStatus {
    int code;
    const char* what;
};
// Printed with a first column eight wide, so a code and its text always share a line.
constexpr ExitStatus kStatuses[] = {
    {0, "every file was read (also when none was found)"},
    {1, "some files failed; they are listed on standard error"},
    {2, "the command line is wrong"},
    {3, "the input does not exist, or Elasticsearch cannot be reached"},
    {4, "the output directory cannot be prepared"},
    {130, "interrupted; run again with --resume to finish"},
};

struct EnvVar {
    const char* name;
    const char* what;
};
// Printed with a first column twenty wide: a name of seventeen characters or more goes on its own
// line, as CORVEL_SHARD_COUNT does (2 + 18 + 2 = 22 > 20), while ELASTIC_INDEX stays beside its
// text (2 + 13 + 2 = 17).
constexpr EnvVar kEnvironment[] = {
    {"ELASTIC_URL", "Elasticsearch URL; indexing is on when set and not empty"},
    {"ELASTIC_INDEX", "index name (default: corvel-items)"},
    {"CORVEL_OCR_LANG", "default for --ocr-lang"},
    {"CORVEL_SHARD_COUNT", "default for --shard-count"},
    {"JOB_COMPLETION_INDEX",
     "read by --shard auto, as are SLURM_ARRAY_TASK_* and AWS_BATCH_JOB_ARRAY_*"},
    {"NO_COLOR", "when set and not empty, no colour on the terminal"},
};

constexpr const char* kPatterns =
    "Patterns are shell globs matched against the path below <input_dir>, "
    "with '/' between folders: '*' and '?' stay within a name, '[...]' is a "
    "set, '**' spans folders. A pattern without '/' matches any name along "
    "the path ('*.docx' at any depth, 'Trash' every file below a folder "
    "Trash); one with '/' starts at <input_dir> ('cases/**/*.pdf'). "
    "Extensions match in any case. Archive entries are files too, matched "
    "by their path through the archive ('box.zip/2019/a.docx'): '*.docx' "
    "opens every archive and reads the .docx files in it.";

// Printed after the outputs with no heading of its own; in the manual page it is a plain
// paragraph.
constexpr const char* kStreams =
    "Progress, messages and errors go to standard error; standard output "
    "carries only the summary.";

// Words of `text` in lines of at most `width` columns (a longer word stands
// alone).
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t pos = 0;
    // Words are split at spaces only; consecutive spaces give empty words, which are skipped
    // below.
    while (pos < text.size()) {
        std::size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view word = text.substr(pos, end - pos);
        // pos steps past the space; after the last word it lands one past the end, which ends the
        // loop.
        pos = end + 1;
        if (word.empty()) continue;
        // A word moves to a new line when adding it with its space would pass width: wrap("a bb
        // ccc", 4) gives "a bb" (1 + 1 + 2 = 4, not more) and then "ccc" (4 + 1 + 3 = 8).
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(std::move(line));
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    // Empty or all-space text gives no lines at all.
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// The widest line aimed for; text beside the default first column wraps to what remains, 79 - 34 =
// 45 columns.
constexpr std::size_t kWidth = 79;
constexpr std::size_t kLeft = 34;  // two spaces, the option, at least two more

// A two-column row: `left` indented by two, `right` wrapped beside it; a
// left column too wide puts the text on the next line.
void two_columns(std::string& out, std::string_view left, std::string_view right,
                 std::size_t left_width = kLeft) {
    std::string head = fmt::format("  {}", left);
    const std::vector<std::string> lines = wrap(right, kWidth - left_width);
    // The two extra columns keep at least two spaces between the columns: "
    // --elastic-connect-timeout-ms <ms>" is 35 wide, 35 + 2 > 34, so it stands on its own line and
    // its text starts below.
    if (head.size() + 2 > left_width) {
        out += head + "\n";
        head.clear();
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Only the first wrapped line carries the left text, which is empty once it was printed
        // alone; every line is padded to left_width before its text.
        const std::string& first = i == 0 ? head : std::string();
        out += fmt::format("{:<{}}{}\n", first, left_width, lines[i]);
    }
    // Without right text the left text still gets a line of its own.
    if (lines.empty()) out += head + "\n";
}

// A paragraph flush left, wrapped to kWidth.
void paragraph(std::string& out, std::string_view text) {
    for (const std::string& line : wrap(text, kWidth)) out += line + "\n";
}

// roff: backslashes and a leading dot or quote are literal.
std::string roff(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            // \e prints roff's escape character, a backslash.
            out += "\\e";
        } else if (c == '-') {
            // roff may print a plain '-' as a hyphen; "\-" keeps option names such as --dry-run as
            // minus signs.
            out += "\\-";
        } else {
            out += c;
        }
    }
    // roff reads a line that starts with '.' or a quote as a request; "\&" is a zero-width
    // character placed before it. Only the first character is checked, which suffices for the
    // one-line strings passed in here.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

}  // namespace

// Built once, on the first call, and kept for the rest of the run; help_text, man_page,
// bash_completion and closest_option all read it.
const std::vector<OptionDoc>& option_docs() {
    // Each entry holds, as used below, the section heading, the name matched and completed, the
    // spellings shown, a value placeholder (empty for a flag), the help text and the completion
    // choices. Entries print in table order, with a heading whenever the section differs from the
    // entry before.
    static const std::vector<OptionDoc> docs = {
        {"Choosing files", "--include", "--include", "<globs>",
         "Read only files matching one of these comma-separated patterns (see Patterns)", ""},
        {"Choosing files", "--exclude", "--exclude", "<globs>",
         "Leave out files matching one of these patterns; wins over --include", ""},
        {"Choosing files", "--dry-run", "--dry-run", "",
         "List what a run would read (counts and bytes per type, the largest files, what "
         "patterns and limits leave out); write nothing",
         ""},
        {"Choosing files", "--shard", "--shard", "<k/n|auto>",
         "Take only share K of N of the input files (N machines, one tree; shares are balanced "
         "by size); auto takes K and N from a Kubernetes Indexed Job, a Slurm array or an AWS "
         "Batch array job",
         "auto"},
        {"Choosing files", "--shard-count", "--shard-count", "<n>",
         "With --shard auto: the number of shards, where the scheduler does not tell it "
         "(Kubernetes, AWS Batch without the array size)",
         ""},
        {"Choosing files", "--split-mailbox-bytes", "--split-mailbox-bytes", "<n>",
         "With --shard: a PST or OST mailbox larger than this (default 2147483648) is cut into "
         "parts by folder, one per shard at most, each shard reading only its part; items, ids "
         "and thread links are those of one run",
         ""},
        {"Choosing files", "--resume", "--resume", "",
         "Continue an interrupted run in the same output directory (skips finished files); "
         "the input and the options that shape the output must be the same",
         ""},
        {"Output", "--export-rag-jsonl", "--export-rag-jsonl", "",
         "Also write text chunks to <output_dir>/exports/chunks.rag.jsonl", ""},
        {"Choosing files", "--update", "--update", "",
         "Bring the output of an earlier run of the same tree and options up to date: read "
         "new and changed files, drop the items of changed and removed ones",
         ""},
        {"Output", "--overwrite", "--overwrite", "",
         "Empty the output directory first, when it holds an earlier run's output (of any tree "
         "or options)",
         ""},
        {"Output", "--no-local-output", "--no-local-output", "",
         "Write no item folders (the manifest, exports and index still get every item)", ""},
        {"Output", "--dedupe", "--dedupe", "",
         "Write duplicates (every copy but the one with the smallest lineage id) as a small "
         "item.json with duplicate_of, without attachment files or chunks; without it they are "
         "written whole and marked",
         ""},
        {"Output", "--summary-json", "--summary-json", "<file>",
         "Also write the run's account (files read, in part, failed, skipped; items; time) as "
         "JSON",
         ""},
        {"Speed and limits", "--parallel", "--parallel", "<n>", "Files read at once (default: 1)",
         ""},
        {"Speed and limits", "--parse-timeout-ms", "--parse-timeout-ms", "<ms>",
         "Give up on a file after this long (default: 900000; 0: never)", ""},
        {"Speed and limits", "--max-recursion-depth", "--max-recursion-depth", "<n>",
         "Deepest attachment or archive nesting read (default: 8)", ""},
        {"Speed and limits", "--max-attachment-bytes", "--max-attachment-bytes", "<bytes>",
         "Skip attachments larger than this (default: 25000000)", ""},
        {"Speed and limits", "--max-expanded-bytes", "--max-expanded-bytes", "<bytes>",
         "Stop unpacking an archive beyond this size (default: 20000000000)", ""},
        {"Speed and limits", "--max-archive-entries", "--max-archive-entries", "<n>",
         "Skip archives with more entries than this (default: 100000)", ""},
        {"Speed and limits", "--max-text-bytes", "--max-text-bytes", "<bytes>",
         "Read text, HTML, XML and RTF files up to this size (default: 100000000)", ""},
        {"Speed and limits", "--max-item-text-bytes", "--max-item-text-bytes", "<bytes>",
         "Keep at most this much text of one item; longer text is cut and listed in "
         "exceptions.jsonl (default: 100000000)",
         ""},
        {"OCR", "--ocr", "--ocr", "<off|on|auto>",
         "off: no OCR (default); on: recognise every PDF page and image; auto: only PDF pages "
         "without text, and images",
         "off on auto"},
        {"OCR", "--ocr-lang", "--ocr-lang", "<lang>",
         "Tesseract language(s), e.g. eng or eng+deu (default: eng)", ""},
        {"OCR", "--ocr-max-pages", "--ocr-max-pages", "<n>",
         "Stop OCR of a document after this many pages (default: 500)", ""},
        {"Elasticsearch", "--elastic", "--elastic", "",
         "Index every item (needs --elastic-url or ELASTIC_URL)", ""},
        {"Elasticsearch", "--elastic-url", "--elastic-url", "<url>",
         "Base URL, http:// or https:// (turns indexing on; env: ELASTIC_URL)", ""},
        {"Elasticsearch", "--elastic-index", "--elastic-index", "<name>",
         "Index name (env: ELASTIC_INDEX; default: corvel-items)", ""},
        {"Elasticsearch", "--elastic-bulk-size", "--elastic-bulk-size", "<n>",
         "Items per bulk request (default: 200)", ""},
        {"Elasticsearch", "--elastic-flush-ms", "--elastic-flush-ms", "<ms>",
         "Send a partial bulk request after this long (default: 2000)", ""},
        {"Elasticsearch", "--elastic-connect-timeout-ms", "--elastic-connect-timeout-ms", "<ms>",
         "Give up connecting to the server after this long (default: 10000)", ""},
        {"Elasticsearch", "--elastic-timeout-ms", "--elastic-timeout-ms", "<ms>",
         "Give up on one request, answer included, after this long (default: 300000); a bulk "
         "request is tried up to four times, and while the server stays away once",
         ""},
        {"Elasticsearch", "--elastic-stall-secs", "--elastic-stall-secs", "<secs>",
         "Give up on a request that moves less than 1 KiB a second for this long (default: 60)",
         ""},
        {"Progress and messages", "--progress", "--progress", "<auto|always|never>",
         "auto (default): a bar on a terminal, otherwise a line every --progress-every "
         "seconds; always: the bar even when not a terminal; never: none",
         "auto always never"},
        {"Progress and messages", "--progress-every", "--progress-every", "<secs>",
         "Seconds between progress lines when no bar is drawn (default: 30)", ""},
        {"Progress and messages", "--quiet", "-q, --quiet", "",
         "No progress and no start line: only errors and the summary", ""},
        {"Progress and messages", "--log-level", "--log-level", "<level>",
         "error (default): failures only; warn: also files read in part; info: also each "
         "input file as it is done; verbose: every file, attachment and entry, with its path "
         "and time",
         "error warn info verbose"},
        {"Progress and messages", "--stats", "--stats", "",
         "Show counters and the files being read every 5 seconds", ""},
        {"Progress and messages", "--stats-every", "--stats-every", "<secs>",
         "The same, every N seconds", ""},
        {"Progress and messages", "--runtime-stats", "--runtime-stats", "",
         "Add mailbox library and Office reader counters to the statistics", ""},
        {"Other", "--help", "-h, --help", "", "Show this help and exit", ""},
        {"Other", "--version", "-V, --version", "", "Show the version and exit", ""},
    };
    return docs;
}

std::string help_text() {
    std::string out = std::string(kSummary) + "\n\n";
    out += "Usage: corvel <input_dir> <output_dir> [options]\n\n";
    paragraph(out, kDescription);
    // Starts empty, so the first entry always opens a heading; sections are compared by text, not
    // by pointer.
    const char* section = "";
    for (const OptionDoc& d : option_docs()) {
        if (std::string_view(section) != d.section) {
            section = d.section;
            out += fmt::format("\n{}:\n", section);
        }
        // A flag shows only its spellings; an option with a value shows its placeholder too, as
        // "--parallel <n>".
        const std::string left = *d.value ? fmt::format("{} {}", d.names, d.value) : d.names;
        two_columns(out, left, d.help);
    }
    out += "\nPatterns:\n";
    // Indented by two, so wrapped two columns narrower to stay within kWidth.
    for (const std::string& line : wrap(kPatterns, kWidth - 2)) out += "  " + line + "\n";
    out += "\nExamples:\n";
    for (const Example& e : kExamples) {
        out += fmt::format("  {}\n", e.command);
        out += fmt::format("      {}\n", e.what);
    }
    out += "\nOutputs, in <output_dir>:\n";
    for (const Output& o : kOutputs) two_columns(out, o.path, o.what);
    for (const std::string& line : wrap(kStreams, kWidth - 2)) out += "  " + line + "\n";
    out += "\nExit status:\n";
    for (const ExitStatus& s : kStatuses) two_columns(out, std::to_string(s.code), s.what, 8);
    out += "\nEnvironment:\n";
    for (const EnvVar& e : kEnvironment) two_columns(out, e.name, e.what, 20);
    return out;
}

std::string man_page() {
    std::string out;
    // The title line for section 1 of the manual; the empty third field leaves the date blank.
    out += ".TH CORVEL 1 \"\" \"corvel 1.0.1\" \"User Commands\"\n";
    // roff turns the " - " of kSummary into " \- ", the usual form of a NAME line.
    out += ".SH NAME\n" + roff(kSummary) + "\n";
    // \fI starts italics and \fR returns to roman: the operands are set in italics, the options in
    // brackets.
    out += ".SH SYNOPSIS\n.B corvel\n.I input_dir output_dir\n[\\fIoptions\\fR]\n";
    out += ".SH DESCRIPTION\n" + roff(kDescription) + "\n";
    const char* section = "";
    out += ".SH OPTIONS\n";
    for (const OptionDoc& d : option_docs()) {
        if (std::string_view(section) != d.section) {
            section = d.section;
            out += fmt::format(".SS {}\n", section);
        }
        // Each option is a tagged paragraph (.TP): spellings in bold, placeholder in italics, then
        // the help text indented below.
        out += ".TP\n\\fB" + roff(d.names) + "\\fR";
        if (*d.value) out += " \\fI" + roff(d.value) + "\\fR";
        out += "\n" + roff(d.help) + "\n";
    }
    out += ".SH PATTERNS\n" + roff(kPatterns) + "\n";
    out += ".SH EXAMPLES\n";
    for (const Example& e : kExamples) {
        out += ".TP\n.B " + roff(e.command) + "\n" + roff(e.what) + "\n";
    }
    out += ".SH FILES\nIn \\fIoutput_dir\\fR:\n";
    for (const Output& o : kOutputs) out += ".TP\n.I " + roff(o.path) + "\n" + roff(o.what) + "\n";
    out += ".PP\n" + roff(kStreams) + "\n";
    out += ".SH EXIT STATUS\n";
    for (const ExitStatus& s : kStatuses)
        out += fmt::format(".TP\n.B {}\n{}\n", s.code, roff(s.what));
    out += ".SH ENVIRONMENT\n";
    for (const EnvVar& e : kEnvironment) {
        out += ".TP\n.B " + roff(e.name) + "\n" + roff(e.what) + "\n";
    }
    out +=
        ".PP\nA file named .env in the working directory or one above it may set these; "
        "variables already set keep their values.\n";
    return out;
}

std::string bash_completion() {
    // words gathers every spelling of every option, offered for a word that starts with '-'; cases
    // gathers one case branch per option that takes a value.
    std::string words, cases;
    for (const OptionDoc& d : option_docs()) {
        // "-h, --help": every spelling.
        std::string_view names = d.names;
        // For "-h, --help" the first pass takes "-h" and leaves "--help"; the second finds no
        // comma, takes it all and leaves nothing.
        while (!names.empty()) {
            const std::size_t comma = names.find(", ");
            words += std::string(names.substr(0, comma)) + " ";
            names = comma == std::string_view::npos ? "" : names.substr(comma + 2);
        }
        // A flag takes no value, so it needs no branch; after one, completion falls through to the
        // general rule.
        if (!*d.value) continue;
        std::string action;
        // "@dir" and "@file" complete directory or file names; other non-empty choices are a
        // space-separated word list offered as is; an option with none gets no suggestions rather
        // than file names.
        if (std::string_view(d.choices) == "@dir") {
            action = "COMPREPLY=($(compgen -d -- \"$cur\"))";
        } else if (std::string_view(d.choices) == "@file") {
            action = "COMPREPLY=($(compgen -f -- \"$cur\"))";
        } else if (*d.choices) {
            action = fmt::format("COMPREPLY=($(compgen -W \"{}\" -- \"$cur\"))", d.choices);
        } else {
            action = "COMPREPLY=()";
        }
        // Keyed by name, so the branch runs when that spelling is the word before the cursor.
        cases +=
            fmt::format("        {})\n            {}\n            return ;;\n", d.name, action);
    }
    // Drops the trailing space left after the last spelling.
    if (!words.empty()) words.pop_back();
    std::string out = "# bash completion for corvel\n";
    out += "_corvel() {\n";
    out += "    local cur prev\n";
    out += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
    out += "    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
    // After an option that takes a value its branch answers and returns; otherwise a word starting
    // with '-' completes to an option, and any other word to a directory, as for <input_dir> and
    // <output_dir>.
    out += "    case \"$prev\" in\n" + cases + "    esac\n";
    out += "    if [[ \"$cur\" == -* ]]; then\n";
    out += fmt::format("        COMPREPLY=($(compgen -W \"{}\" -- \"$cur\"))\n", words);
    out += "    else\n";
    out += "        COMPREPLY=($(compgen -d -- \"$cur\"))\n";
    out += "    fi\n";
    out += "}\n";
    // -o filenames lets bash treat the replies as file names, so directories get a trailing slash.
    out += "complete -o filenames -F _corvel corvel\n";
    return out;
}

namespace {

// Edits (insert, delete, change, swap two neighbours) from a to b.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    const std::size_t n = a.size(), m = b.size();
    // d[i][j] is the distance between the first i characters of a and the first j of b.
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    // Against an empty prefix the distance is the length: every character is inserted or deleted.
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap of neighbours costs one edit, not two: "--quite" to "--quiet" is 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

}  // namespace

std::string closest_option(std::string_view typed) {
    // Anything from '=' on is a value, not part of the name: "--ocr-lang=eng" is matched as
    // "--ocr-lang".
    typed = typed.substr(0, typed.find('='));
    // Too short to guess from: "-x" or "--" suggests nothing.
    if (typed.size() < 3) return "";
    std::string best;
    std::size_t best_distance = SIZE_MAX;
    for (const OptionDoc& d : option_docs()) {
        const std::size_t distance = edit_distance(typed, d.name);
        // Strict less-than keeps the first of equally close options in table order.
        if (distance < best_distance) {
            best_distance = distance;
            best = d.name;
        }
    }
    // Close enough to be a slip: a couple of keys, or "-parallel" for
    // "--parallel".
    const std::size_t allowed =
        std::max<std::size_t>(1, std::min<std::size_t>(3, typed.size() / 4));
    // The allowance is one edit per four characters, at least 1 and at most 3: "--paralel" (9
    // characters) allows 2 and is 1 from "--parallel"; "--stat" (6) allows 1. An empty string
    // means no suggestion.
    return best_distance <= allowed ? best : "";
}

}  // namespace corvel
