#include "main/run_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

namespace corvel {

JournalState read_run_journal(const std::filesystem::path& path) {
    JournalState state;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::uint64_t offset = 0;
    while (std::getline(in, line)) {
        if (in.eof()) break;  // no newline: torn
        // "id M E [X]" for a finished tree, "id M E items walked [X]" for a
        // mailbox's progress; X, the exceptions report's size, came later.
        std::istringstream fields(line);
        std::string id;
        std::vector<std::uint64_t> numbers;
        if (!(fields >> id)) break;
        for (std::uint64_t n; fields >> n;) numbers.push_back(n);
        if (numbers.size() < 2 || numbers.size() > 5) break;
        const bool mailbox = numbers.size() >= 4;
        if (mailbox) {
            state.mailboxes[id] = MailboxMark{numbers[2], numbers[3]};
        } else {
            state.finished_roots.insert(id);
        }
        state.manifest_bytes = numbers[0];
        state.export_bytes = numbers[1];
        state.exceptions_bytes = numbers.size() == (mailbox ? 5u : 3u)
                                     ? std::optional<std::uint64_t>(numbers.back())
                                     : std::nullopt;
        offset += line.size() + 1;
        state.journal_bytes = offset;
    }
    return state;
}

Result<RunJournal> RunJournal::open(const std::filesystem::path& path, std::uint64_t keep) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.valid()) return errno_error(errno);
    if (::ftruncate(fd.get(), static_cast<off_t>(keep)) != 0) return errno_error(errno);
    return RunJournal(std::move(fd));
}

namespace {

std::string exceptions_field(std::optional<std::uint64_t> bytes) {
    return bytes ? fmt::format("\t{}", *bytes) : std::string();
}

}  // namespace

Status RunJournal::finished(const std::string& root_id, std::uint64_t manifest_bytes,
                            std::uint64_t export_bytes,
                            std::optional<std::uint64_t> exceptions_bytes) {
    const std::string line = fmt::format("{}\t{}\t{}{}\n", root_id, manifest_bytes, export_bytes,
                                         exceptions_field(exceptions_bytes));
    if (const int err = write_all(fd_.get(), line); err != 0) return errno_error(err);
    return {};
}

}  // namespace corvel

namespace corvel {

Status RunJournal::mailbox(const std::string& mailbox_id, std::uint64_t manifest_bytes,
                           std::uint64_t export_bytes, const MailboxMark& mark,
                           std::optional<std::uint64_t> exceptions_bytes) {
    const std::string line =
        fmt::format("{}\t{}\t{}\t{}\t{}{}\n", mailbox_id, manifest_bytes, export_bytes, mark.items,
                    mark.walked, exceptions_field(exceptions_bytes));
    if (const int err = write_all(fd_.get(), line); err != 0) return errno_error(err);
    return {};
}

}  // namespace corvel
