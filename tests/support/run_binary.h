// Runs the built corvel binary in a chosen working directory with extra
// environment variables, capturing standard output, standard error and the
// exit status: either to the end (`run_corvel`), or started and collected
// later (`start_corvel`, `finish_corvel`) so that a test can signal it
// mid-run. Also reads back what a run wrote.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

extern char** environ;

namespace corvel::e2e {

// The fault and stall hooks exist only in builds configured with
// CORVEL_TEST_HOOKS (as the test command does); elsewhere their tests skip.
#ifdef CORVEL_TEST_HOOKS
#define SKIP_WITHOUT_TEST_HOOKS() static_cast<void>(0)
#else
#define SKIP_WITHOUT_TEST_HOOKS() GTEST_SKIP() << "built without CORVEL_TEST_HOOKS"
#endif

struct RunOutput {
    int status = -1;
    std::string out;
    std::string err;
};

// The shared sample files; tests that read them skip when it is absent.
inline const std::filesystem::path kCorpus = std::filesystem::path(CORVEL_SHARED_DIR) / "corpus";

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A file of JSON lines (the manifest, the exports), a value a line.
inline std::vector<nlohmann::json> read_jsonl(const std::filesystem::path& file) {
    std::vector<nlohmann::json> values;
    for (const std::string& line : lines_of(read_file(file)))
        values.push_back(nlohmann::json::parse(line));
    return values;
}

// Every file below `dir`, by relative path: two outputs compare whole.
inline std::map<std::string, std::string> every_file(const std::filesystem::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            files[entry.path().lexically_relative(dir).string()] = read_file(entry.path());
        }
    }
    return files;
}

// The start of a shell command that runs what follows as an unprivileged
// user when the tests run as root (root reads any file, whatever its
// permissions), after opening `dir` and `dir`/in to that user.
inline std::string unprivileged_in(const std::filesystem::path& dir) {
    std::string command = "cd '" + dir.string() + "' && ";
    if (::geteuid() == 0) {
        std::filesystem::permissions(dir, std::filesystem::perms::all);
        std::filesystem::permissions(dir / "in", std::filesystem::perms::all);
        command += "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    return command;
}

// Settings a developer's shell may hold that would send a run elsewhere
// than the test means.
inline const std::vector<std::string> kUnsetForRuns = {"ELASTIC_URL", "ELASTIC_INDEX",
                                                       "CORVEL_OCR_LANG"};

// The binary's argument and environment vectors, built before the fork:
// the test process has threads (the stand-in server, gtest's own), so the
// child makes only async-signal-safe calls until exec.
class CorvelCommand {
public:
    CorvelCommand(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {},
                  const std::vector<std::string>& unset = {})
        : args_{CORVEL_BIN} {
        args_.insert(args_.end(), args.begin(), args.end());
        const std::set<std::string> dropped(unset.begin(), unset.end());
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string line = *entry;
            const std::string name = line.substr(0, line.find('='));
            if (dropped.count(name) == 0 && env.count(name) == 0) env_.push_back(line);
        }
        for (const auto& [name, value] : env) env_.push_back(name + "=" + value);
        for (auto& a : args_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        for (auto& e : env_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
    }
    // argv_ and envp_ point into the strings of this object.
    CorvelCommand(const CorvelCommand&) = delete;
    CorvelCommand& operator=(const CorvelCommand&) = delete;

    // In the child only.
    [[noreturn]] void exec() const noexcept {
        ::execve(argv_[0], argv_.data(), envp_.data());
        ::_exit(127);
    }

private:
    std::vector<std::string> args_;
    std::vector<std::string> env_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

// Sanitizer builds catch a fault themselves and exit with a report; let the
// signal end the runs started from here on as it does in a plain build.
inline void let_faults_kill() {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        const std::string options = value && *value ? std::string(value) + ":" : std::string();
        ::setenv(name, (options + "handle_segv=0").c_str(), 1);
    }
}

inline pid_t fork_or_throw() {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    return pid;
}

// Waits for `pid`; its exit status, or 128 plus the signal that ended it,
// as a shell reports it.
inline int wait_status(pid_t pid) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// A started run. A test that stops before collecting it (a failed
// assertion) leaves no process or capture directory behind.
class Running {
public:
    Running() = default;
    Running(Running&& other) noexcept
        : pid(std::exchange(other.pid, -1)), capture(std::move(other.capture)) {}
    Running& operator=(Running&&) = delete;
    ~Running() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            wait_status(pid);
        }
        std::error_code ec;
        if (!capture.empty()) std::filesystem::remove_all(capture, ec);
    }

    pid_t pid = -1;
    std::filesystem::path capture;
};

inline Running start_corvel(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                            const std::map<std::string, std::string>& env = {},
                            const std::vector<std::string>& unset = kUnsetForRuns) {
    Running run;
    // Its own directory for each run: several may be alive at once.
    std::string capture = (std::filesystem::temp_directory_path() / "corvel-run-XXXXXX").string();
    if (::mkdtemp(capture.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + capture);
    run.capture = capture;
    const std::string dir = cwd.string();
    const std::string out_path = (run.capture / "stdout").string();
    const std::string err_path = (run.capture / "stderr").string();
    const CorvelCommand command(args, env, unset);
    run.pid = fork_or_throw();
    if (run.pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || null < 0) ::_exit(127);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::dup2(null, 0);
        command.exec();
    }
    return run;
}

inline RunOutput finish_corvel(Running& run) {
    RunOutput result;
    result.status = wait_status(std::exchange(run.pid, -1));
    result.out = read_file(run.capture / "stdout");
    result.err = read_file(run.capture / "stderr");
    std::filesystem::remove_all(std::exchange(run.capture, {}));
    return result;
}

inline RunOutput run_corvel(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                            const std::map<std::string, std::string>& env = {},
                            const std::vector<std::string>& unset = kUnsetForRuns) {
    Running run = start_corvel(args, cwd, env, unset);
    return finish_corvel(run);
}

}  // namespace corvel::e2e
