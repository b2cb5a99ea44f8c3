/*
 * Runs an outside program under the calling thread's deadline and captures its output.
 * DeadlineScope keeps that deadline in a thread-local optional, nesting so the earliest wins and
 * restoring the outer one on destruction. run_process spawns the child with stdin on /dev/null and
 * two close-on-exec pipes as stdout and stderr. It lets drain read both pipes until each ends or
 * the deadline passes, then reaps the child, killing it first on timeout.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/posix_file.h"

namespace corvel {

namespace {

thread_local std::optional<Deadline> current_deadline;

class SpawnActions {
public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// Milliseconds to wait in poll(): until the deadline, or without end.
int poll_timeout(const std::optional<Deadline>& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          *deadline - std::chrono::steady_clock::now())
                          .count();
    // A past deadline gives 0, so poll returns at once; the 60-second cap bounds one wait, e.g. a
    // deadline 90 s away waits 60 s, then 30 s on the next pass.
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Reads both pipes to their end; polling both keeps a child that fills one
// pipe while we wait on the other from stalling. False when the deadline
// came first.
bool drain(FileDescriptor& out_fd, FileDescriptor& err_fd, std::string& out, std::string& err,
           const std::optional<Deadline>& deadline) {
    std::array<char, 65536> buffer{};
    while (out_fd.valid() || err_fd.valid()) {
        if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
        // Only pipes still open are polled; owners and sinks map each pollfd slot to its
        // descriptor and string, so slot 0 is stderr once stdout has ended.
        std::array<pollfd, 2> fds{};
        nfds_t count = 0;
        FileDescriptor* owners[2] = {nullptr, nullptr};
        std::string* sinks[2] = {nullptr, nullptr};
        if (out_fd.valid()) {
            fds[count] = {out_fd.get(), POLLIN, 0};
            owners[count] = &out_fd;
            sinks[count++] = &out;
        }
        if (err_fd.valid()) {
            fds[count] = {err_fd.get(), POLLIN, 0};
            owners[count] = &err_fd;
            sinks[count++] = &err;
        }
        const int ready = ::poll(fds.data(), count, poll_timeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // Reached on end of file or a read error other than EINTR: closing the pipe drops
                // it from polling, and the loop ends once both are closed.
                owners[i]->reset();
            }
        }
    }
    return true;
}

}  // namespace

// Nested scopes only tighten: inside a scope ending at 10 s, a new one for 20 s keeps 10 s. The
// destructor restores previous_, so scopes must end in reverse order of creation.
DeadlineScope::DeadlineScope(Deadline deadline) : previous_(current_deadline) {
    current_deadline = previous_ ? std::min(*previous_, deadline) : deadline;
}

DeadlineScope::~DeadlineScope() { current_deadline = previous_; }

std::optional<Deadline> thread_deadline() { return current_deadline; }

Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env) {
    const std::optional<Deadline> deadline = current_deadline;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        return make_error(ErrorKind::timeout, "not started: past the deadline");
    }
    // Each end is wrapped at once so an early return closes it; close-on-exec leaves the child
    // only the copies that dup2 puts on 1 and 2.
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return make_error(ErrorKind::io, std::strerror(errno));
    FileDescriptor out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return make_error(ErrorKind::io, std::strerror(errno));
    FileDescriptor err_read(err_pipe[0]), err_write(err_pipe[1]);

    SpawnActions actions;
    if (!actions.ok()) return make_error(ErrorKind::io, std::strerror(ENOMEM));
    int rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), 2);
    if (rc != 0) return make_error(ErrorKind::io, std::strerror(rc));

    // posix_spawn takes nullptr-terminated char* arrays with argv[0] the program path; the
    // pointers are taken after argv_store is complete and point into strings it owns.
    std::vector<std::string> argv_store;
    argv_store.reserve(args.size() + 1);
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_store) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = env;
    std::vector<char*> envp;
    for (auto& kv : env_store) envp.push_back(kv.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    rc = ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
    // The parent's write ends close before reading, whether or not the spawn worked; while a copy
    // stayed open here, drain would never see end of file.
    out_write.reset();
    err_write.reset();
    if (rc != 0) return make_error(ErrorKind::io, std::strerror(rc));

    ProcessOutput output;
    const bool in_time = drain(out_read, err_read, output.out, output.err, deadline);
    // A program still running at the deadline is ended here: the work that
    // started it has been given up, and nobody would read its output.
    if (!in_time) ::kill(pid, SIGKILL);
    int status = 0;
    // The child is reaped whether killed or not; interrupted waits are retried.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return make_error(ErrorKind::io, std::strerror(errno));
    }
    if (!in_time) return make_error(ErrorKind::timeout, "killed at the parse deadline");
    // A signal death or a nonzero exit counts as failure but still returns both captured streams.
    output.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return output;
}

}  // namespace corvel
