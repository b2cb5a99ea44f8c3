#include "main/run_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace corvel {

JournalState read_run_journal(const std::filesystem::path& path) {
    JournalState state;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::uint64_t offset = 0;
    while (std::getline(in, line)) {
        if (in.eof()) break;  // no newline: torn
        std::istringstream fields(line);
        std::string id;
        std::uint64_t manifest = 0, exported = 0;
        if (!(fields >> id >> manifest >> exported)) break;
        MailboxMark mark;
        if (fields >> mark.items) {
            if (!(fields >> mark.walked)) break;
            state.mailboxes[id] = mark;
        } else {
            state.finished_roots.insert(id);
        }
        state.manifest_bytes = manifest;
        state.export_bytes = exported;
        offset += line.size() + 1;
        state.journal_bytes = offset;
    }
    return state;
}

Result<RunJournal> RunJournal::open(const std::filesystem::path& path, std::uint64_t keep) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.valid()) return make_error(errno_text(errno));
    if (::ftruncate(fd.get(), static_cast<off_t>(keep)) != 0) return make_error(errno_text(errno));
    return RunJournal(std::move(fd));
}

Status RunJournal::finished(const std::string& root_id, std::uint64_t manifest_bytes,
                            std::uint64_t export_bytes) {
    const std::string line = fmt::format("{}\t{}\t{}\n", root_id, manifest_bytes, export_bytes);
    if (const int err = write_all(fd_.get(), line); err != 0) return make_error(errno_text(err));
    return {};
}

}  // namespace corvel

namespace corvel {

Status RunJournal::mailbox(const std::string& mailbox_id, std::uint64_t manifest_bytes,
                           std::uint64_t export_bytes, const MailboxMark& mark) {
    const std::string line = fmt::format("{}\t{}\t{}\t{}\t{}\n", mailbox_id, manifest_bytes,
                                         export_bytes, mark.items, mark.walked);
    if (const int err = write_all(fd_.get(), line); err != 0) return make_error(errno_text(err));
    return {};
}

}  // namespace corvel
