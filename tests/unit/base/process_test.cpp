#include "base/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvel {
namespace {

using Clock = std::chrono::steady_clock;

TEST(RunProcess, CapturesBothStreamsAndTheExitStatus) {
    struct Case {
        const char* script;
        bool success;
        const char* out;
        const char* err;
    };
    const std::vector<Case> cases = {
        {"echo out; echo err >&2", true, "out\n", "err\n"},
        {"printf 'x%.0s' $(seq 1 100000); exit 3", false, nullptr, ""},
        {"echo \"$ONLY\"; echo \"[$HOME]\" >&2", true, "given\n", "[]\n"},
    };
    for (const Case& c : cases) {
        auto run = run_process("/bin/sh", {"-c", c.script}, {"ONLY=given"});
        ASSERT_TRUE(run) << c.script << ": " << run.error();
        EXPECT_EQ(run->success, c.success) << c.script;
        if (c.out != nullptr) {
            EXPECT_EQ(run->out, c.out) << c.script;
        }
        EXPECT_EQ(run->err, c.err) << c.script;
    }
    // A pipe filled beyond its buffer while the other is read stalls nothing.
    auto big = run_process("/bin/sh", {"-c", "head -c 1000000 /dev/zero; echo e >&2"}, {});
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->out.size(), 1000000u);
}

TEST(RunProcess, AMissingProgramIsAnError) {
    auto run = run_process("/nonexistent/tool", {}, {});
    ASSERT_FALSE(run);
    EXPECT_NE(run.error().find("No such file"), std::string::npos) << run.error();
}

TEST(RunProcess, AProgramPastTheThreadsDeadlineIsKilled) {
    const Clock::time_point start = Clock::now();
    {
        DeadlineScope scope(start + std::chrono::milliseconds(200));
        ASSERT_TRUE(thread_deadline());
        auto run = run_process("/bin/sleep", {"30"}, {});
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error_kind(), ErrorKind::timeout) << run.error();
        // A later deadline inside never extends the one around it.
        DeadlineScope later(start + std::chrono::hours(1));
        EXPECT_EQ(*thread_deadline(), start + std::chrono::milliseconds(200));
        // Past the deadline nothing more is started.
        auto after = run_process("/bin/true", {}, {});
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error_kind(), ErrorKind::timeout);
    }
    EXPECT_FALSE(thread_deadline());
    // Ended well before the 30 s the program asked for, and reaped: no
    // child of this process is left.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // Without a deadline the same program runs to its end.
    auto whole = run_process("/bin/sleep", {"0.1"}, {});
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_TRUE(whole->success);
}

}  // namespace
}  // namespace corvel
