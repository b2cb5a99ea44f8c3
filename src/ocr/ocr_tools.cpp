/*
 * Finds, starts and drives the external tesseract and pdftoppm programs. A tool's path comes from
 * resolve_tool_path (environment override, then a deps folder beside the executable, then the bare
 * name), tool_command adds deps-based PATH and TESSDATA_PREFIX overrides, and run_tool searches
 * the child's PATH and starts the program with a filtered environment. ToolProbes remembers per
 * object whether each tool starts, and ocr_preflight turns failures into install hints. For PDFs,
 * page sizes pick a resolution per page, plan_page_runs groups pages into pdftoppm calls, and
 * recognise_runs renders each run into a scratch directory and passes every image to tesseract.
 */
#include "ocr/ocr_tools.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/tempdir.h"
#include "base/unicode.h"
#include "ocr/pdf_text.h"

// The process environment as NAME=value strings, walked by run_tool; POSIX leaves declaring it to
// the program.
extern char** environ;

namespace corvel::ocr {

namespace fs = std::filesystem;

namespace {

// Only these two tools have an override variable; any other name gets nullptr and
// resolve_tool_path skips the environment step.
const char* tool_variable(std::string_view tool) {
    if (tool == "tesseract") return "CORVEL_TESSERACT_PATH";
    if (tool == "pdftoppm") return "CORVEL_PDFTOPPM_PATH";
    return nullptr;
}

bool regular_file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// stat follows symlinks, so a link to an executable regular file qualifies; access checks execute
// permission for the real user.
bool is_executable_file(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::string> parent_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// The child's value of a variable: an override, else the inherited one.
std::optional<std::string> child_env(const ToolCommand& command, std::string_view name) {
    for (const auto& [key, value] : command.env) {
        if (key == name) return value;
    }
    return parent_env(std::string(name).c_str());
}

// A bare program name is looked up in the child's PATH, as the child itself
// would; a name with a slash is used as it is.
Result<std::string> locate_program(const ToolCommand& command) {
    // An empty name is reported with the same ENOENT text as a name found nowhere.
    if (command.program.empty()) return make_error(std::strerror(ENOENT));
    if (command.program.find('/') != std::string::npos) return command.program;
    // With PATH set in neither place the search falls back to /bin, then /usr/bin.
    const std::string search = child_env(command, "PATH").value_or("/bin:/usr/bin");
    std::size_t start = 0;
    while (true) {
        const std::size_t end = search.find(':', start);
        // Example: "/usr/local/bin::/usr/bin" yields "/usr/local/bin", "" and "/usr/bin" in turn.
        const std::string_view dir = std::string_view(search).substr(
            start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry stands for the current directory.
        const fs::path base = dir.empty() ? fs::path(".") : fs::path(dir);
        const std::string candidate = (base / command.program).string();
        // The first directory holding an executable regular file of that name wins.
        if (is_executable_file(candidate)) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return make_error(std::strerror(ENOENT));
}

// Decodes invalid UTF-8 lossily instead of failing, then trims, for quoting tool messages inside
// errors.
std::string trimmed_text(const std::string& bytes) {
    return std::string(trim_unicode(decode_utf8_lossy(as_bytes(bytes))));
}

// The deps folder is searched again here, on top of the search inside resolve_tool_path.
ToolCommand tool_command(std::string_view tool, std::vector<std::string> args) {
    ToolCommand command{resolve_tool_path(tool), std::move(args), {}};
    configure_tool_env(command, find_deps_dir());
    return command;
}

}  // namespace

// A path starting with '-' would be read as an option, so it gets ./ in front: "-scan.pdf" becomes
// "./-scan.pdf". Other paths pass through.
std::string path_argument(const fs::path& path) {
    const std::string& text = path.native();
    if (!text.empty() && text.front() == '-') return "./" + text;
    return text;
}

// Reads the executable's path from /proc/self/exe; where that link cannot be read, no deps folder
// is used. The folder must be named deps and sit beside the executable.
std::optional<fs::path> find_deps_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    fs::path deps = exe.parent_path() / "deps";
    if (!fs::is_directory(deps, ec)) return std::nullopt;
    return deps;
}

// Precedence: the tool's variable when it is valid UTF-8 and not blank, then deps/bin/<tool> or
// deps/bin/<tool>.exe, then the bare name, which run_tool later looks up in the child's PATH.
std::string resolve_tool_path(std::string_view tool) {
    if (const char* name = tool_variable(tool)) {
        if (auto value = parent_env(name)) {
            if (is_valid_utf8(as_bytes(*value)) && !is_blank(*value)) return *value;
        }
    }
    if (auto deps = find_deps_dir()) {
        // Executables here carry no suffix; the ".exe" name is accepted too,
        // so one deps folder layout serves every platform.
        for (const std::string& name : {std::string(tool), fmt::format("{}.exe", tool)}) {
            fs::path candidate = *deps / "bin" / name;
            if (regular_file_exists(candidate)) return candidate.string();
        }
    }
    return std::string(tool);
}

// Allowlist of inherited names: the six listed plus every name beginning LC_, such as LC_ALL.
// Comparison is exact, case included.
bool passes_to_tools(std::string_view name) {
    static constexpr std::string_view kept[] = {
        "PATH", "HOME", "LANG", "TMPDIR", "OMP_THREAD_LIMIT", "TESSDATA_PREFIX"};
    if (std::find(std::begin(kept), std::end(kept), name) != std::end(kept)) return true;
    return name.substr(0, 3) == "LC_";
}

// Without a deps folder nothing is added and the child inherits PATH through the allowlist; with
// one, deps/bin comes first in PATH so its tools shadow installed ones.
void configure_tool_env(ToolCommand& command, const std::optional<fs::path>& deps) {
    if (!deps) return;
    const std::string bin = (*deps / "bin").string();
    std::string path = bin;
    // An entry holding the list separator cannot be expressed in a PATH
    // list; the child then gets deps/bin alone.
    if (bin.find(':') == std::string::npos) {
        if (auto inherited = parent_env("PATH")) {
            path += ':';
            path += *inherited;
        }
    }
    command.env.emplace_back("PATH", std::move(path));

    std::error_code ec;
    const fs::path tessdata = *deps / "tessdata";
    // An inherited TESSDATA_PREFIX takes priority over the bundled folder and reaches the child
    // through the allowlist.
    if (fs::is_directory(tessdata, ec) && !parent_env("TESSDATA_PREFIX")) {
        command.env.emplace_back("TESSDATA_PREFIX", tessdata.string());
    }
}

Result<ToolOutput> run_tool(const ToolCommand& command) {
    // The program is located before the environment is built, so a missing tool fails with ENOENT
    // and nothing is started.
    auto program = locate_program(command);
    if (!program) return program.failure();
    // The few inherited variables a tool needs, with the overrides replacing
    // or adding theirs. Nothing else passes: LD_PRELOAD, BASH_ENV and the
    // like would let whoever set them run code inside every tool.
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view kv(*entry);
        // An entry with no '=' gives the whole entry as its key.
        const std::string_view key = kv.substr(0, kv.find('='));
        if (!passes_to_tools(key)) continue;
        // Skipping inherited variables an override also names keeps the child from seeing both
        // values of one name.
        const bool replaced = std::any_of(command.env.begin(), command.env.end(),
                                          [&](const auto& o) { return o.first == key; });
        if (!replaced) env.emplace_back(kv);
    }
    // Overrides are appended after the inherited entries whether or not passes_to_tools lists
    // their names.
    for (const auto& [key, value] : command.env) env.push_back(key + "=" + value);
    return run_process(*program, command.args, env);
}

// A tool counts as present when it exits successfully or writes anything to stderr, so one that
// rejects the flag with a message still passes; it fails only when it cannot start, or exits
// unsuccessfully and silently.
bool probe_tool(std::string_view tool, std::string_view version_flag) {
    auto output = run_tool(tool_command(tool, {std::string(version_flag)}));
    return output && (output->success || !output->err.empty());
}

// call_once runs the probe at most once per object even with concurrent callers; later calls
// return the stored answer.
bool ToolProbes::tesseract_available() {
    std::call_once(tesseract_once_, [this] { tesseract_ = probe_tool("tesseract", "--version"); });
    return tesseract_;
}

bool ToolProbes::pdftoppm_available() {
    std::call_once(pdftoppm_once_, [this] { pdftoppm_ = probe_tool("pdftoppm", "-v"); });
    return pdftoppm_;
}

// One shared instance for the process; the function-local static is initialised once,
// thread-safely.
ToolProbes& ToolProbes::process() {
    static ToolProbes probes;
    return probes;
}

// Searches stdout first, then stderr. Lines after a heading line are languages, trimmed, blank
// ones skipped; a heading with nothing below gives an empty list, unlike no heading at all, which
// gives nullopt. A second heading in the same stream starts the list over.
std::optional<std::vector<std::string>> parse_language_list(std::string_view out,
                                                            std::string_view err) {
    constexpr std::string_view kHeading = "List of available languages";
    for (std::string_view stream : {out, err}) {
        std::optional<std::vector<std::string>> languages;
        std::size_t start = 0;
        while (start < stream.size()) {
            std::size_t end = stream.find('\n', start);
            if (end == std::string_view::npos) end = stream.size();
            const std::string_view line = trim_unicode(stream.substr(start, end - start));
            start = end + 1;
            if (line.substr(0, kHeading.size()) == kHeading) {
                languages.emplace();
            } else if (languages && !line.empty()) {
                languages->emplace_back(line);
            }
        }
        if (languages) return languages;
    }
    return std::nullopt;
}

std::vector<std::string> requested_languages(std::string_view lang) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // start <= size lets a trailing empty part be seen and skipped, and end + 1 past the end stops
    // the loop. "eng+ deu+" gives {"eng", "deu"}; an empty string gives nothing.
    while (start <= lang.size()) {
        std::size_t end = lang.find('+', start);
        if (end == std::string_view::npos) end = lang.size();
        const std::string_view part = trim_unicode(lang.substr(start, end - start));
        if (!part.empty()) parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

// Example: "chi_sim" gives "tesseract-ocr-chi-sim"; ASCII capitals are lowered, '_' and '/' become
// '-', other bytes are kept.
std::string language_package(std::string_view lang) {
    std::string name = "tesseract-ocr-";
    for (char c : lang) {
        if (c == '_' || c == '/') {
            name += '-';
        } else if (c >= 'A' && c <= 'Z') {
            name += static_cast<char>(c - 'A' + 'a');
        } else {
            name += c;
        }
    }
    return name;
}

// Returns every problem found as a message, empty when all is ready. pdftoppm is probed directly,
// not through ToolProbes, so each call starts it anew. A tesseract that cannot start or cannot
// list its languages ends the checks, since the language step needs the list.
std::vector<std::string> ocr_preflight(std::string_view lang) {
    std::vector<std::string> problems;
    if (!probe_tool("pdftoppm", "-v")) {
        problems.push_back(fmt::format(
            "pdftoppm cannot be started ({}): install the Debian package poppler-utils, "
            "or name the program in CORVEL_PDFTOPPM_PATH",
            resolve_tool_path("pdftoppm")));
    }
    auto listed = run_tool(tool_command("tesseract", {"--list-langs"}));
    if (!listed) {
        problems.push_back(fmt::format(
            "tesseract cannot be started ({}: {}): install the Debian packages tesseract-ocr "
            "and {}, or name the program in CORVEL_TESSERACT_PATH",
            resolve_tool_path("tesseract"), listed.error(), language_package("eng")));
        return problems;
    }
    const auto languages = parse_language_list(listed->out, listed->err);
    if (!languages) {
        // Quotes stderr when the tool wrote any, else stdout, and leaves out the parentheses when
        // that text is blank.
        const std::string said = trimmed_text(listed->err.empty() ? listed->out : listed->err);
        problems.push_back(
            fmt::format("tesseract ({}) did not list its languages{}: install the Debian package "
                        "tesseract-ocr, or name a working program in CORVEL_TESSERACT_PATH",
                        resolve_tool_path("tesseract"), said.empty() ? "" : " (" + said + ")"));
        return problems;
    }
    std::vector<std::string> missing;
    // Each requested language absent from the list is named once, even when requested twice, as in
    // "eng+fra+fra".
    for (const std::string& wanted : requested_languages(lang)) {
        if (std::find(languages->begin(), languages->end(), wanted) == languages->end() &&
            std::find(missing.begin(), missing.end(), wanted) == missing.end()) {
            missing.push_back(wanted);
        }
    }
    if (!missing.empty()) {
        std::string names, packages;
        for (const std::string& m : missing) {
            names += (names.empty() ? "" : ", ") + m;
            packages += (packages.empty() ? "" : " ") + language_package(m);
        }
        problems.push_back(fmt::format(
            "tesseract has no language data for {} (--ocr-lang {}): install the Debian "
            "package{} {}, or put the .traineddata files in the directory TESSDATA_PREFIX names",
            names, lang, missing.size() == 1 ? "" : "s", packages));
    }
    return problems;
}

// tesseract's output base "stdout" sends the text to standard output; it is decoded lossily but
// not trimmed. A start failure and an unsuccessful exit get different error prefixes.
Result<std::string> ocr_image(const fs::path& image, std::string_view lang) {
    auto output = run_tool(
        tool_command("tesseract", {path_argument(image), "stdout", "-l", std::string(lang)}));
    if (!output) return output.failure_with_prefix("tesseract error: ");
    if (!output->success)
        return make_error(fmt::format("tesseract failed: {}", trimmed_text(output->err)));
    return decode_utf8_lossy(as_bytes(output->out));
}

// Only valid UTF-8 names framed as page-...png are taken; others give nullopt and are ignored.
// Inside the frame a leading '+' is skipped, and an empty, non-numeric or over-32-bit middle gives
// 0 rather than nullopt, so that image is still recognised. Examples: page-07.png gives 7;
// page-.png and page-x.png give 0.
std::optional<std::uint32_t> page_image_number(std::string_view name) {
    constexpr std::string_view prefix = "page-";
    constexpr std::string_view suffix = ".png";
    if (!is_valid_utf8(as_bytes(name))) return std::nullopt;
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
        return std::nullopt;
    }
    std::string_view digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 0u;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0u;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return 0u;
    }
    return static_cast<std::uint32_t>(value);
}

// Sorts by number, not by name, so page-10.png follows page-9.png; stable_sort keeps listing order
// among equal numbers, such as several images numbered 0.
std::vector<std::string> order_page_images(const std::vector<std::string>& file_names) {
    std::vector<std::pair<std::uint32_t, std::string>> pages;
    for (const auto& name : file_names) {
        if (auto number = page_image_number(name)) pages.emplace_back(*number, name);
    }
    std::stable_sort(pages.begin(), pages.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> ordered;
    ordered.reserve(pages.size());
    for (auto& page : pages) ordered.push_back(std::move(page.second));
    return ordered;
}

// Picks 200 dpi unless the page's area at 200 dpi would exceed kMaxPagePixels, then the largest
// whole dpi whose pixel count fits, never below 1. Sides under 1 pt count as 1 pt, so a zero size
// cannot divide by zero. Example: 612 by 792 pt is 93.5 square inches, 3,740,000 pixels at 200
// dpi.
int page_resolution(double width_pt, double height_pt) {
    constexpr double kDpi = 200.0;
    const double inches = std::max(width_pt, 1.0) / 72.0 * std::max(height_pt, 1.0) / 72.0;
    const double fitting = std::floor(std::sqrt(kMaxPagePixels / inches));
    return static_cast<int>(std::clamp(fitting, 1.0, kDpi));
}

Result<std::vector<std::pair<double, double>>> pdf_page_sizes(const fs::path& pdf) {
    auto plugin = pdf_plugin();
    if (!plugin) return plugin.failure_with_prefix("pdf open error: ");
    std::vector<std::pair<double, double>> sizes;
    // pdftoppm's own fallback size for a page it cannot read.
    const PdfReport report = (*plugin)->page_sizes(pdf.c_str(), {612.0, 792.0}, sizes);
    // bad_page still returns the sizes gathered so pages can be planned; a locked document is
    // tagged ErrorKind::encrypted so ocr_pdf can stop early.
    switch (report.outcome) {
        case PdfOutcome::ok:
        case PdfOutcome::bad_page:
            return sizes;
        case PdfOutcome::locked:
            return make_error(ErrorKind::encrypted,
                              "pdf open error: the document is encrypted with a password");
        case PdfOutcome::unreadable:
            return make_error("pdf open error: cannot read document");
        case PdfOutcome::exception:
            break;
    }
    return make_error(
        fmt::format("pdf open error: {}", report.what.empty() ? "unknown error" : report.what));
}

// A page joins the previous run only when it is the next page number, has the same dpi, the run
// holds fewer than kPagesPerRun pages and the run's pixels plus its own stay within
// kMaxPagePixels; otherwise it opens a new run. Page 0 or numbers beyond the sizes list are
// planned at 612 by 792 pt. Example: pages {3, 4, 5, 9} give at least two runs, since 9 does not
// follow 5.
std::vector<PageRun> plan_page_runs(const std::vector<std::uint32_t>& pages,
                                    const std::vector<std::pair<double, double>>& sizes) {
    std::vector<PageRun> runs;
    double run_pixels = 0;
    for (const std::uint32_t page : pages) {
        auto [width_pt, height_pt] =
            page >= 1 && page <= sizes.size() ? sizes[page - 1] : std::pair{612.0, 792.0};
        const int dpi = page_resolution(width_pt, height_pt);
        // Pixel count at the chosen dpi, with the same 1 pt floor as page_resolution.
        const double pixels =
            std::max(width_pt, 1.0) / 72.0 * dpi * std::max(height_pt, 1.0) / 72.0 * dpi;
        if (!runs.empty()) {
            PageRun& last = runs.back();
            if (last.last + 1 == page && last.dpi == dpi &&
                last.last - last.first + 1 < kPagesPerRun &&
                run_pixels + pixels <= kMaxPagePixels) {
                last.last = page;
                run_pixels += pixels;
                continue;
            }
        }
        runs.push_back(PageRun{page, page, dpi});
        run_pixels = pixels;
    }
    return runs;
}

namespace {

// Creates the temp root if absent, then a fresh directory beneath it with the corvel-ocr- prefix
// for this document's images.
Result<TempDir> scratch_dir() {
    const fs::path root = temp_root();
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec)
        return make_error(
            fmt::format("ocr temp root create error {}: {}", display_path(root), ec.message()));
    auto made = create_unique_dir(root, "corvel-ocr-", 6, "");
    if (!made) return made.failure_with_prefix("ocr tempdir error: ");
    return TempDir(std::move(made).value());
}

// Renders each run with one pdftoppm call and recognises its images in page
// order, deleting each once read: the disk never holds more than one run,
// and a run never more than one largest page's pixels. `on_page` receives
// each page number with its trimmed text.
template <typename OnPage>
Status recognise_runs(const fs::path& pdf, std::string_view lang, const fs::path& dir,
                      const std::vector<PageRun>& runs, OnPage on_page) {
    std::error_code ec;
    for (const PageRun& run : runs) {
        // pdftoppm writes pages run.first to run.last as PNGs at the run's dpi, named from the
        // "page" prefix inside dir.
        auto rendered = run_tool(tool_command(
            "pdftoppm",
            {"-png", "-r", std::to_string(run.dpi), "-f", std::to_string(run.first), "-l",
             std::to_string(run.last), path_argument(pdf), (dir / "page").string()}));
        if (!rendered) return rendered.failure_with_prefix("pdftoppm error: ");
        if (!rendered->success)
            return make_error(fmt::format("pdftoppm failed: {}", trimmed_text(rendered->err)));

        std::vector<std::string> names;
        // The directory is listed afresh for each run; only names page_image_number accepts are
        // used.
        fs::directory_iterator it(dir, ec);
        if (ec) return make_error(fmt::format("ocr read_dir error: {}", ec.message()));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return make_error(fmt::format("ocr read_dir entry error: {}", ec.message()));
            names.push_back(it->path().filename().string());
        }
        if (ec) return make_error(fmt::format("ocr read_dir entry error: {}", ec.message()));
        const std::vector<std::string> images = order_page_images(names);
        // A successful pdftoppm that left no page image is an error, not empty text.
        if (images.empty()) return make_error("pdftoppm produced no pages");
        for (const auto& name : images) {
            const fs::path image = dir / name;
            auto page_text = ocr_image(image, lang);
            // The image is removed before its result is checked, so a failing page leaves no file
            // behind.
            fs::remove(image, ec);
            if (!page_text) return page_text.failure();
            // An image whose name carries no number reports page 0.
            on_page(page_image_number(name).value_or(0), trim_unicode(*page_text));
        }
    }
    return {};
}

std::vector<std::pair<double, double>> sizes_or_one(
    Result<std::vector<std::pair<double, double>>> sizes) {
    // A document poppler cannot size still goes to pdftoppm once, so its own
    // words about the damage are what the note says.
    if (!sizes || sizes->empty()) return {{612.0, 792.0}};
    return std::move(sizes).value();
}

}  // namespace

// Fails before rendering when pdftoppm is missing or the PDF needs a password; any other sizing
// failure still renders page 1 once through sizes_or_one. Pages 1 to min(page count, max_pages)
// are recognised, and a cut adds a note when notes is given. Non-empty page texts are joined by a
// blank line: "A", "" and "B" give "A\n\nB".
Result<std::string> ocr_pdf(ToolProbes& probes, const fs::path& pdf, std::string_view lang,
                            std::uint64_t max_pages, std::vector<Note>* notes) {
    if (!probes.pdftoppm_available()) return make_error("pdftoppm not available (install poppler)");
    auto dir = scratch_dir();
    if (!dir) return dir.failure();

    auto measured = pdf_page_sizes(pdf);
    // pdftoppm could only fail on the password; the error says why.
    if (!measured && measured.error_kind() == ErrorKind::encrypted) return measured.failure();
    const auto sizes = sizes_or_one(std::move(measured));
    std::vector<std::uint32_t> pages;
    for (std::uint32_t page = 1; page <= sizes.size() && page <= max_pages; ++page) {
        pages.push_back(page);
    }
    if (pages.size() < sizes.size() && notes != nullptr) {
        notes->push_back(corrupt_note(
            fmt::format("ocr stopped after {} of {} pages", pages.size(), sizes.size())));
    }
    std::string text;
    auto done = recognise_runs(pdf, lang, dir->path(), plan_page_runs(pages, sizes),
                               [&text](std::uint32_t, std::string_view trimmed) {
                                   if (trimmed.empty()) return;
                                   if (!text.empty()) text += "\n\n";
                                   text.append(trimmed);
                               });
    if (!done) return done.failure();
    return text;
}

// Returns one text per entry of pages, in the same order, which recognise_missing_pages indexes by
// position; a page number listed twice gets the same text in both slots, and a page yielding no
// text stays empty. When sizing fails, every page is planned at 612 by 792 pt and the sizing error
// is not returned.
Result<std::vector<std::string>> ocr_pdf_pages(ToolProbes& probes, const fs::path& pdf,
                                               std::string_view lang,
                                               const std::vector<std::uint32_t>& pages) {
    if (!probes.pdftoppm_available()) return make_error("pdftoppm not available (install poppler)");
    auto dir = scratch_dir();
    if (!dir) return dir.failure();

    std::vector<std::string> texts(pages.size());
    auto sizes = pdf_page_sizes(pdf);
    const auto runs =
        plan_page_runs(pages, sizes ? *sizes : std::vector<std::pair<double, double>>{});
    auto done = recognise_runs(pdf, lang, dir->path(), runs,
                               [&](std::uint32_t page, std::string_view trimmed) {
                                   for (std::size_t i = 0; i < pages.size(); ++i) {
                                       if (pages[i] == page) texts[i] = std::string(trimmed);
                                   }
                               });
    if (!done) return done.failure();
    return texts;
}

}  // namespace corvel::ocr
