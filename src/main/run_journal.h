// The run journal: one line per top-level file whose whole tree (its items,
// attachments and archive entries) is finished, with the sizes the manifest
// and the chunk export had once that tree's lines were flushed. A resumed run
// skips those files and cuts both outputs back to the last recorded sizes,
// so it redoes only trees that were cut short, and writes each line once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "base/posix_file.h"
#include "base/result.h"

namespace corvel {

struct JournalState {
    std::unordered_set<std::string> finished_roots;
    std::uint64_t manifest_bytes = 0;
    std::uint64_t export_bytes = 0;
    // Bytes of whole journal lines; a torn last line lies beyond.
    std::uint64_t journal_bytes = 0;
};

// A missing or unreadable journal reads as an empty one.
JournalState read_run_journal(const std::filesystem::path& path);

class RunJournal {
public:
    // Opens the journal keeping its first `keep` bytes (0 starts it afresh).
    static Result<RunJournal> open(const std::filesystem::path& path, std::uint64_t keep);
    // One line in one write, so a killed run leaves at most a torn last line.
    Status finished(const std::string& root_id, std::uint64_t manifest_bytes,
                    std::uint64_t export_bytes);

private:
    explicit RunJournal(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
};

}  // namespace corvel
