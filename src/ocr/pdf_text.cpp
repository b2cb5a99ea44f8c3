#include "ocr/pdf_text.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>
#include <system_error>

#include "base/posix_file.h"

namespace corvel {

namespace fs = std::filesystem;

namespace {

Error load_error(std::string_view reason, ErrorKind kind = ErrorKind::corrupt) {
    return make_error(kind, fmt::format("pdf extract error: pdf load error: {}", reason));
}

Error text_error(std::string_view reason) {
    return make_error(
        fmt::format("pdf extract error: {}", fmt::format("pdf text extract error: {}", reason)));
}

struct PluginLoad {
    const PdfPlugin* plugin = nullptr;
    std::string error;
};

// Where the plugin is looked for, next to the program: the build tree keeps
// it in lib/corvel below the program's folder, an installation in
// lib/corvel beside the program's bin folder (the tests, one folder below
// the program, find the build tree's that way too).
PluginLoad open_plugin() {
    PluginLoad load;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) {
        load.error = "the program's own location is unknown";
        return load;
    }
    const fs::path dir = exe.parent_path();
    const std::array<fs::path, 2> candidates{dir / "lib" / "corvel" / kPdfPluginFile,
                                             dir.parent_path() / "lib" / "corvel" / kPdfPluginFile};
    std::string tried;
    for (const fs::path& candidate : candidates) {
        if (!fs::is_regular_file(candidate, ec)) {
            tried += tried.empty() ? candidate.string() : ", " + candidate.string();
            continue;
        }
        // Never closed: the library keeps global state for the process.
        // Bound lazily, as a linked library is.
        void* library = ::dlopen(candidate.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = ::dlerror();
            load.error = fmt::format("{} could not be loaded: {}", candidate.string(),
                                     why ? why : "unknown error");
            return load;
        }
        using Entry = const PdfPlugin* (*)();
        auto entry = reinterpret_cast<Entry>(::dlsym(library, kPdfPluginEntry));
        const PdfPlugin* plugin = entry ? entry() : nullptr;
        if (plugin == nullptr || plugin->version != kPdfPluginVersion) {
            load.error =
                fmt::format("{} belongs to another build of this program", candidate.string());
            return load;
        }
        load.plugin = plugin;
        return load;
    }
    load.error = fmt::format("{} not found (looked for {})", kPdfPluginFile, tried);
    return load;
}

}  // namespace

Result<const PdfPlugin*> pdf_plugin() {
    // Whoever opens the plugin also installs the library's message sink,
    // under the lock of this initialisation: no document is read before the
    // sink is in place, whichever thread meets the first PDF.
    static const PluginLoad load = [] {
        PluginLoad opened = open_plugin();
        if (opened.plugin != nullptr) opened.plugin->prepare();
        return opened;
    }();
    if (load.plugin == nullptr) {
        return make_error(ErrorKind::unsupported,
                          fmt::format("the PDF reader could not be loaded: {}", load.error));
    }
    return load.plugin;
}

std::string prepare_pdf_library() {
    auto plugin = pdf_plugin();
    return plugin ? std::string() : plugin.error();
}

Result<std::string> extract_pdf_text(const fs::path& path) {
    auto plugin = pdf_plugin();
    if (!plugin) return load_error(plugin.error(), ErrorKind::unsupported);
    // Opens the file and reads its size first, so that a missing or
    // unreadable file is reported with the system's reason rather than the
    // library's silence.
    auto size = probe_readable(path);
    if (!size) return load_error(size.error());
    std::string text;
    const PdfReport report = (*plugin)->extract_text(path.c_str(), text);
    switch (report.outcome) {
        case PdfOutcome::ok:
            return text;
        case PdfOutcome::unreadable:
            return load_error("the file is not a readable PDF document");
        case PdfOutcome::locked:
            return load_error("the document is encrypted with a password", ErrorKind::encrypted);
        case PdfOutcome::bad_page:
            return text_error(fmt::format("page {} could not be read", report.page + 1));
        case PdfOutcome::exception:
            break;
    }
    return make_error(report.what.empty() ? std::string("pdf extract panic: unknown panic payload")
                                          : fmt::format("pdf extract panic: {}", report.what));
}

}  // namespace corvel
