// Starts the built corvel binary without waiting for it, so that a test can
// signal it mid-run, then collects its exit status and output.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_binary.h"

namespace corvel::e2e {

// The child's process id and the temporary directory holding its stdout and stderr; finish_corvel
// reaps the child and removes that directory.
struct Running {
    pid_t pid = -1;
    std::filesystem::path capture;
};

inline Running start_corvel(const std::vector<std::string>& args,
                            const std::filesystem::path& cwd) {
    Running run;
    // Joins this process id with 16 bits of a stack address, so starts from one test process get
    // separate directories.
    run.capture = std::filesystem::temp_directory_path() /
                  ("corvel-spawn-" + std::to_string(::getpid()) + "-" +
                   std::to_string(reinterpret_cast<std::uintptr_t>(&run) & 0xffff));
    std::filesystem::create_directories(run.capture);
    const auto out_path = run.capture / "stdout";
    const auto err_path = run.capture / "stderr";
    run.pid = ::fork();
    // Child: enters cwd, writes output to the capture files, reads /dev/null, drops the index and
    // OCR variables, then execs the binary; status 127 means chdir or exec failed.
    if (run.pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        for (const char* name : {"ELASTIC_URL", "ELASTIC_INDEX", "CORVEL_OCR_LANG"})
            ::unsetenv(name);
        std::vector<char*> argv;
        std::string bin = CORVEL_BIN;
        argv.push_back(bin.data());
        // execv needs non-const char pointers, hence the copied strings.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(bin.c_str(), argv.data());
        ::_exit(127);
    }
    return run;
}

inline RunOutput finish_corvel(Running& run) {
    RunOutput result;
    int wstatus = 0;
    ::waitpid(run.pid, &wstatus, 0);
    // A death by signal becomes 128 plus its number, so SIGKILL (9) gives 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = read_file(run.capture / "stdout");
    result.err = read_file(run.capture / "stderr");
    std::filesystem::remove_all(run.capture);
    return result;
}

}  // namespace corvel::e2e
