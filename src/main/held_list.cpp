/*
 * Keeps the held files in a map and mirrors each change as one appended log line, so another
 * process can replay the log with read_held_list. Release is where compaction happens: the held
 * entries are rewritten into a fresh file that is renamed over the old one.
 */
#include "main/held_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace corvel {

namespace {

// Below this a log is never compacted; above it, once it is four times the
// size of what it holds.
constexpr std::uint64_t kCompactAfter = 64 * 1024;

std::string hold_line(const std::string& id, const std::string& path) {
    return '+' + id + '\t' + path + '\n';
}

FileDescriptor create(const std::filesystem::path& file) {
    return FileDescriptor(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
}

}  // namespace

HeldList::HeldList(std::filesystem::path file) : file_(std::move(file)), fd_(create(file_)) {}

HeldList::~HeldList() {
    // Truncating through the open descriptor empties whichever file it currently writes, including
    // one put in place by compaction.
    if (fd_.valid() && held_.empty()) (void)::ftruncate(fd_.get(), 0);
}

void HeldList::hold(const std::string& id, const std::string& path) {
    const std::string line = hold_line(id, path);
    // insert_or_assign reports an insertion only for a new id, so holding an id twice adds its
    // bytes once.
    if (held_.insert_or_assign(id, path).second) held_bytes_ += line.size();
    append(line);
}

void HeldList::release(const std::string& id) {
    auto it = held_.find(id);
    if (it == held_.end()) return;
    held_bytes_ -= hold_line(it->first, it->second).size();
    held_.erase(it);
    append('-' + id + '\n');
    // Example: a 300000-byte log holding 70000 bytes compacts, since 300000 > 4 × 70000 = 280000;
    // a log of 65536 bytes or less never does.
    if (log_bytes_ > kCompactAfter && log_bytes_ > 4 * held_bytes_) compact();
}

void HeldList::append(const std::string& line) {
    if (!fd_.valid()) return;
    // One write per line: a process that dies leaves whole lines behind.
    if (::write(fd_.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        // A short or failed write is not counted, so log_bytes_ counts only the lines written
        // whole.
        log_bytes_ += line.size();
    }
}

void HeldList::compact() {
    std::string text;
    for (const auto& [id, path] : held_) text += hold_line(id, path);
    const std::filesystem::path fresh = file_.string() + ".new";
    FileDescriptor fd = create(fresh);
    if (!fd.valid()) return;
    // On a failed write or rename the old file and descriptor stay in use and the partial .new
    // file is removed.
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::rename(fresh.c_str(), file_.c_str()) != 0) {
        ::unlink(fresh.c_str());
        return;
    }
    // The fresh descriptor was opened with O_APPEND, so later lines follow the compacted entries.
    fd_ = std::move(fd);
    log_bytes_ = text.size();
}

std::vector<std::pair<std::string, std::string>> read_held_list(const std::filesystem::path& file) {
    std::map<std::string, std::string> held;
    // A file that cannot be opened gives no lines, and so an empty list.
    std::ifstream in(file);
    // A line without its end was cut short by a death mid-write.
    for (std::string line; std::getline(in, line) && !in.eof();) {
        if (line.empty()) continue;
        if (line[0] == '-') {
            held.erase(line.substr(1));
            continue;
        }
        const std::size_t tab = line.find('\t');
        if (line[0] != '+' || tab == std::string::npos) continue;
        // The id is the text between '+' and the first tab, the path everything after it:
        // "+7\ta/b" gives id "7" and path "a/b". Any other line is skipped.
        held.insert_or_assign(line.substr(1, tab - 1), line.substr(tab + 1));
    }
    return {held.begin(), held.end()};
}

}  // namespace corvel
