// Starting an outside program with a fixed argument list (never through a
// shell), standard input on /dev/null, an environment given in full, both
// output streams captured, and a deadline after which it is killed.
//
// The deadline of the work a thread is doing (a parse under the parse
// timeout) is kept per thread, so a program started anywhere below that
// work ends with it instead of running on after the work was given up.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvel {

using Deadline = std::chrono::steady_clock::time_point;

// Sets the calling thread's deadline for as long as it lives.
class DeadlineScope {
public:
    explicit DeadlineScope(Deadline deadline);
    ~DeadlineScope();
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

private:
    std::optional<Deadline> previous_;
};

// The calling thread's deadline, if any.
std::optional<Deadline> thread_deadline();

struct ProcessOutput {
    bool success = false;  // exited normally with status 0
    std::string out;
    std::string err;
};

// Runs `program` (a path) with `args` and exactly the variables of `env`
// ("NAME=value"), reading both streams to their end. Past the thread's
// deadline the program is killed and the error is of kind timeout; the
// error is the system's reason when it could not be started.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env);

}  // namespace corvel
