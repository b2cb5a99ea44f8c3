// Runs the built corvel binary in a chosen working directory with extra
// environment variables, capturing standard output, standard error and the
// exit status.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace corvel::e2e {

// status stays -1 until filled; it holds the exit code, or 128 plus the signal number when the
// child was killed.
struct RunOutput {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The variables in unset are removed from the inherited environment unless env sets them again,
// since env is applied after unset.
inline RunOutput run_corvel(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                            const std::map<std::string, std::string>& env = {},
                            const std::vector<std::string>& unset = {"ELASTIC_URL", "ELASTIC_INDEX",
                                                                     "CORVEL_OCR_LANG"}) {
    // The capture folder is named by this test process's id, so test processes running side by
    // side never share files. Calls within one process reuse it, and each call removes it.
    const std::filesystem::path capture =
        std::filesystem::temp_directory_path() / ("corvel-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(capture);
    const auto out_path = capture / "stdout";
    const auto err_path = capture / "stderr";

    pid_t pid = ::fork();
    if (pid == 0) {
        // 127 reports that chdir or execv failed, as shells do.
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Standard input comes from /dev/null, so the binary can never wait on the terminal.
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        for (const auto& name : unset) ::unsetenv(name.c_str());
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        std::string bin = CORVEL_BIN;
        argv.push_back(bin.data());
        // execv wants non-const char pointers, so the arguments are copied into strings that stay
        // alive until exec.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(bin.c_str(), argv.data());
        ::_exit(127);
    }
    RunOutput result;
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // A signal becomes 128 plus its number, for example 137 for SIGKILL (9), which the tests
    // compare with 128 + SIGKILL.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    std::filesystem::remove_all(capture);
    return result;
}

}  // namespace corvel::e2e
