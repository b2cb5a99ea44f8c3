#include "main/process_setup.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "base/console.h"

namespace corvel {

namespace {

bool names_utf8(const char* locale) {
    if (locale == nullptr) return false;
    for (const char* p = locale; *p != '\0'; ++p) {
        if (strncasecmp(p, "utf-8", 5) == 0 || strncasecmp(p, "utf8", 4) == 0) return true;
    }
    return false;
}

}  // namespace

void set_up_process() {
    // A standard stream started closed would hand its number to the first
    // file we open, and console lines would land in that file.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) {
            const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
    // Only the character type matters to us (names and conversions); the
    // other categories stay "C", so numbers, dates and the C library's error
    // texts come out the same whatever the user's locale, and their files
    // are not read at every start.
    const char* chosen = std::setlocale(LC_CTYPE, "");
    // What the user's terminal can show is decided by the locale they chose,
    // before the character type is switched below for our own conversions.
    const bool utf8_terminal = names_utf8(chosen);
    const char* no_color = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    set_plain_terminal(!utf8_terminal || (no_color != nullptr && *no_color != '\0') ||
                       (term != nullptr && std::string_view(term) == "dumb"));
    // A locale without UTF-8 (unset, "C", "POSIX", or one the system does
    // not have) would make every non-ASCII name unconvertible.
    if (!utf8_terminal) std::setlocale(LC_CTYPE, "C.UTF-8");
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace corvel
