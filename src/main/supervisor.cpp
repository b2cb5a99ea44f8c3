#include "main/supervisor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/console.h"
#include "main/interrupt.h"

namespace corvel {

namespace fs = std::filesystem;

namespace {

std::string signal_text(int signal) {
    const char* abbrev = ::sigabbrev_np(signal);
    return abbrev ? fmt::format("signal {}, SIG{}", signal, abbrev)
                  : fmt::format("signal {}", signal);
}

std::vector<std::pair<std::string, std::string>> read_held(const fs::path& output_dir) {
    std::vector<std::pair<std::string, std::string>> held;
    std::ifstream in(output_dir / kHeldFile);
    for (std::string line; std::getline(in, line);) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        held.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return held;
}

}  // namespace

std::vector<CrashedFile> read_crashed_files(const fs::path& output_dir) {
    std::vector<CrashedFile> files;
    std::ifstream in(output_dir / kCrashedFile);
    for (std::string line; std::getline(in, line);) {
        const std::size_t a = line.find('\t');
        const std::size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) continue;
        files.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return files;
}

int supervise(RunConfig config, const std::function<int(const RunConfig&)>& ingest) {
    // The parent takes its signals synchronously: the child's end, and
    // interrupts, which it passes on only when they were sent to it alone
    // (a terminal's Ctrl-C reaches the child directly).
    sigset_t watched, previous;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGINT);
    sigaddset(&watched, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &watched, &previous);
    if (!config.resume) {
        std::error_code ec;
        fs::remove(fs::path(config.output_dir) / kCrashedFile, ec);
    }
    for (;;) {
        std::fflush(nullptr);
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child < 0) {
            // No child: run here, without containment.
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            watch_interrupts();
            return ingest(config);
        }
        if (child == 0) {
            // A supervisor killed outright takes its ingest with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) std::_Exit(128 + SIGKILL);
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            watch_interrupts();
            const int status = ingest(config);
            std::fflush(nullptr);
            std::_Exit(status);
        }
        int wstatus = 0;
        for (;;) {
            siginfo_t info{};
            if (::sigwaitinfo(&watched, &info) < 0) continue;
            if (info.si_signo == SIGCHLD) {
                if (::waitpid(child, &wstatus, WNOHANG) == child) break;
                continue;
            }
            if (info.si_code == SI_USER || info.si_code == SI_QUEUE) ::kill(child, info.si_signo);
        }
        if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
        const int signal = WTERMSIG(wstatus);
        const fs::path out(config.output_dir);
        const auto held = read_held(out);
        // Killed from outside (or by an interrupt that came before the child
        // could take it): not a fault of any file.
        if (held.empty() || signal == SIGKILL || signal == SIGINT || signal == SIGTERM) {
            return 128 + signal;
        }
        const std::string error = fmt::format("worker crashed ({})", signal_text(signal));
        std::ofstream crashed(out / kCrashedFile, std::ios::app);
        for (const auto& [id, path] : held) {
            print_err(fmt::format("Failed: {} => {}", path, error));
            crashed << id << '\t' << path << '\t' << error << '\n';
        }
        crashed.close();
        config.resume = true;
    }
}

}  // namespace corvel
