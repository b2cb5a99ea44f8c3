#include "base/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "base/posix_file.h"

namespace corvel {
namespace {

TEST(ErrorKinds, SystemErrorsAreIoExceptAFullFileSystem) {
    struct Case {
        int err;
        ErrorKind kind;
    };
    for (const Case& c : {Case{ENOSPC, ErrorKind::no_space}, Case{EDQUOT, ErrorKind::no_space},
                          Case{EACCES, ErrorKind::io}, Case{EIO, ErrorKind::io}}) {
        const Error e = errno_error(c.err, "write error: ");
        EXPECT_EQ(e.kind, c.kind) << c.err;
        EXPECT_EQ(e.message, "write error: " + errno_text(c.err));
    }
}

TEST(ErrorKinds, APrefixKeepsTheKind) {
    const Status full = errno_error(ENOSPC);
    const Error wrapped = full.failure_with_prefix("item.json write error: ");
    EXPECT_EQ(wrapped.kind, ErrorKind::no_space);
    EXPECT_EQ(wrapped.message, "item.json write error: " + errno_text(ENOSPC));

    const Status missing = check_readable("/nonexistent/corvel-result-test");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error_kind(), ErrorKind::io);
    EXPECT_NE(missing.error().find(errno_text(ENOENT)), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace corvel
