// The outside OCR tools: finding `tesseract` and `pdftoppm`, preparing their
// environment, starting them with fixed argument lists (never through a
// shell) and reading back their output.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/note.h"
#include "base/process.h"
#include "base/result.h"

namespace corvel::ocr {

// `deps` beside the running executable, when it exists and is a directory.
std::optional<std::filesystem::path> find_deps_dir();

// The path to start `tool` with: the tool's variable (CORVEL_TESSERACT_PATH,
// CORVEL_PDFTOPPM_PATH) when set and not blank, else the tool in deps/bin,
// else the bare name, looked up in the child's PATH when started.
std::string resolve_tool_path(std::string_view tool);

struct ToolCommand {
    std::string program;
    std::vector<std::string> args;
    // Variables set in the child on top of the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
};

// With a deps folder: deps/bin first on the child's PATH, and TESSDATA_PREFIX
// pointing at deps/tessdata unless the parent already defines it. Without
// one the child inherits the environment unchanged.
void configure_tool_env(ToolCommand& command, const std::optional<std::filesystem::path>& deps);

// The inherited variables a tool is started with: PATH, HOME, LANG, LC_*,
// TMPDIR, OMP_THREAD_LIMIT and TESSDATA_PREFIX.
bool passes_to_tools(std::string_view name);

using ToolOutput = ProcessOutput;

// Starts the command with a cleaned environment and waits for it to end,
// or kills it at the calling thread's deadline (see base/process.h).
Result<ToolOutput> run_tool(const ToolCommand& command);

// Starts the tool with its version flag: available when it started and
// either succeeded or wrote something on standard error.
bool probe_tool(std::string_view tool, std::string_view version_flag);

// The two availability answers, each computed once by the first caller while
// concurrent callers wait for it.
class ToolProbes {
public:
    bool tesseract_available();
    bool pdftoppm_available();

    // The answers of this process.
    static ToolProbes& process();

private:
    std::once_flag tesseract_once_;
    std::once_flag pdftoppm_once_;
    bool tesseract_ = false;
    bool pdftoppm_ = false;
};

// The languages a `tesseract --list-langs` answer names: the lines after
// the "List of available languages" heading, trimmed, in their order. Older
// versions print the list on standard error, newer ones on standard output;
// both are given. Nothing when neither stream holds the heading.
std::optional<std::vector<std::string>> parse_language_list(std::string_view out,
                                                            std::string_view err);

// The languages of an `--ocr-lang` value ("eng+deu" names two); empty parts
// are dropped.
std::vector<std::string> requested_languages(std::string_view lang);

// The Debian package that ships a tesseract language's data: "chi_sim" is
// in tesseract-ocr-chi-sim.
std::string language_package(std::string_view lang);

// What OCR needs before a run reads its first file: both tools can be
// started and tesseract has data for every requested language. Each
// problem is one line naming what is missing and how to install it; none
// when all is there.
std::vector<std::string> ocr_preflight(std::string_view lang);

// A file path as a tool argument: a relative path that begins with '-' gets
// "./" in front, so no file name can be read as an option.
std::string path_argument(const std::filesystem::path& path);

// `tesseract <image> stdout -l <lang>`; the standard output, untrimmed.
Result<std::string> ocr_image(const std::filesystem::path& image, std::string_view lang);

// The largest page image rendered for recognition, in pixels.
inline constexpr double kMaxPagePixels = 40e6;

// The resolution a page is rendered at: 200 dpi, lowered so the image stays
// within kMaxPagePixels; at least 1.
int page_resolution(double width_pt, double height_pt);

// Each page's displayed width and height in points; a document locked with
// a password fails as encrypted.
Result<std::vector<std::pair<double, double>>> pdf_page_sizes(const std::filesystem::path& pdf);

// Consecutive pages rendered by one pdftoppm call at one resolution. A run
// holds at most kPagesPerRun pages and, past its first page, no more than
// kMaxPagePixels in all: starting pdftoppm once per page would read the
// whole document again for every page.
struct PageRun {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    int dpi = 0;
};
inline constexpr std::uint32_t kPagesPerRun = 8;

// Groups the pages (1-based, ascending) into runs; a page beyond `sizes`
// is taken as US Letter, as pdftoppm does.
std::vector<PageRun> plan_page_runs(const std::vector<std::uint32_t>& pages,
                                    const std::vector<std::pair<double, double>>& sizes);

// Renders and recognises the pages in page order, a run at a time (each
// image is deleted once read, so neither memory nor disk ever holds more
// than one run), in a fresh directory under the OCR temporary root, and
// joins the non-blank trimmed page texts with an empty line. After
// `max_pages` pages it stops and adds a note. The directory is removed
// whatever the outcome. A locked document fails as encrypted before any
// page is rendered.
Result<std::string> ocr_pdf(ToolProbes& probes, const std::filesystem::path& pdf,
                            std::string_view lang, std::uint64_t max_pages = 500,
                            std::vector<Note>* notes = nullptr);

// The same for the given pages only (1-based, ascending): the trimmed text
// of each page, in the order asked, empty where nothing was recognised.
Result<std::vector<std::string>> ocr_pdf_pages(ToolProbes& probes, const std::filesystem::path& pdf,
                                               std::string_view lang,
                                               const std::vector<std::uint32_t>& pages);

// The page number of a pdftoppm output name "page-<n>.png" (a leading '+'
// and leading zeros accepted; anything else that is not a 32-bit unsigned
// number gives 0), or nothing when the name is not a page image name.
std::optional<std::uint32_t> page_image_number(std::string_view file_name);

// Keeps the page images among the names and orders them by page number,
// stably, so "page-10.png" follows "page-9.png".
std::vector<std::string> order_page_images(const std::vector<std::string>& file_names);

}  // namespace corvel::ocr
