#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "main/config.h"
#include "main/dotenv.h"
#include "main/driver.h"
#include "main/dry_run.h"
#include "main/library_init.h"
#include "main/process_setup.h"
#include "main/supervisor.h"
#include "main/update.h"
#include "ocr/ocr_tools.h"

int main(int argc, char** argv) {
    corvel::set_up_process();
    corvel::load_dotenv();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    corvel::RunConfig config = corvel::parse_command_line(arguments, corvel::capture_environment());
    if (config.dry_run) {
        const int status = corvel::dry_run(config);
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    // Before the driver starts its first thread (the spinner included).
    if (std::string error = corvel::prepare_libraries(config.elastic.has_value()); !error.empty()) {
        std::fputs((error + "\n").c_str(), stderr);
        return 4;
    }
    // A run that would recognise nothing (no tool, no language data) stops
    // here, before it reads a file, rather than finishing "successfully"
    // with every scan left empty.
    if (config.ocr_enabled) {
        const std::vector<std::string> problems = corvel::ocr::ocr_preflight(config.ocr_lang);
        for (const std::string& problem : problems) {
            std::fputs(("OCR preflight check failed: " + problem + "\n").c_str(), stderr);
        }
        if (!problems.empty()) return 3;
    }
    // An update removes what it replaces before the ingest (and its
    // supervisor) starts, then goes on as a resumed run.
    if (const std::optional<int> ended = corvel::prepare_update(config)) return *ended;
#ifdef CORVEL_TEST_HOOKS
    // For the tests of crash containment: a native fault as every resumed
    // ingest starts, whatever it holds.
    const char* fault = std::getenv("CORVEL_TEST_FAULT_ON_RESUME");
    const bool fault_on_resume = fault != nullptr && *fault != '\0';
#else
    const bool fault_on_resume = false;
#endif
    const int status = corvel::supervise(config, [fault_on_resume](const corvel::RunConfig& c) {
        if (fault_on_resume && c.resume) ::raise(SIGSEGV);
        return corvel::run(c);
    });
    // Detached workers and timed-out parse threads may still be running:
    // flush what we wrote and leave without running static destructors
    // underneath them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
