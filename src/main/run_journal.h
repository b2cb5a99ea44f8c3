// The run journal: one line per top-level file whose whole tree (its items,
// attachments and archive entries) is finished, with the sizes the manifest
// and the chunk export had once that tree's lines were flushed. A resumed run
// skips those files and cuts both outputs back to the last recorded sizes,
// so it redoes only trees that were cut short, and writes each line once.
// A mailbox also gets a line whenever a longer run of its items is written
// with everything they hold, so a resumed run carries on after them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/posix_file.h"
#include "base/result.h"

namespace corvel {

// How far a mailbox got: its first `items` items are written, and reading
// them walked its first `walked` messages.
struct MailboxMark {
    std::uint64_t items = 0;
    std::uint64_t walked = 0;
};

// What a top-level file looked like when it was read: its size, its
// modification time and the output folder it was given, as one token
// ("@size:mtime_ns:folder digest") at the end of its finished line. An
// update reads again every file whose token differs, or that has none.
// `output_dir` is the file's folder below the output root. Empty when the
// file cannot be examined.
std::string file_stamp(const std::filesystem::path& file, const std::filesystem::path& output_dir);

struct JournalState {
    // The journal's first line when it names the run's input and options
    // (a JSON object); empty for a journal from before they were recorded.
    std::string identity;
    std::unordered_set<std::string> finished_roots;
    // The stamps of finished files whose lines carry one.
    std::unordered_map<std::string, std::string> stamps;
    // The latest mark of each mailbox, by work item id.
    std::unordered_map<std::string, MailboxMark> mailboxes;
    std::uint64_t manifest_bytes = 0;
    std::uint64_t export_bytes = 0;
    // The exceptions report's size with the last line; unknown when that
    // line did not record it (the report is then kept whole).
    std::optional<std::uint64_t> exceptions_bytes = 0;
    // Bytes of whole journal lines; a torn last line lies beyond.
    std::uint64_t journal_bytes = 0;
    // Set when a line did not match the files it describes: what was wrong.
    // The state then holds the lines before it, and the journal is cut back
    // to them when reopened, so the files of the later lines are redone.
    std::optional<std::string> damage;
    // Whole lines from that line on, which the state leaves out.
    std::uint64_t dropped_lines = 0;
};

// The sizes of the files a journal describes, as they are now; a file not
// given is not checked.
struct JournalTargets {
    std::uint64_t manifest = 0;
    std::optional<std::uint64_t> exports;
    std::optional<std::uint64_t> exceptions;
};

// The sizes of the manifest, the chunk export (when `exports`) and the
// exceptions report in `output_dir`; a missing file has size 0.
JournalTargets journal_targets(const std::filesystem::path& output_dir, bool exports);

// A missing or unreadable journal reads as an empty one. With `targets`,
// every size a line records is checked against the file it names, and so is
// its order (sizes only grow): the first line that fails ends the reading.
JournalState read_run_journal(const std::filesystem::path& path,
                              const std::optional<JournalTargets>& targets = std::nullopt);

// Writes a journal of the identity line (when not empty) and one line per
// finished file of `finished_ids`, in that order, each naming the same
// final sizes and the file's stamp when `stamps` holds one.
Status write_finished_journal(const std::filesystem::path& path, std::string_view identity,
                              const std::vector<std::string>& finished_ids,
                              const std::unordered_map<std::string, std::string>& stamps,
                              std::uint64_t manifest_bytes, std::uint64_t export_bytes,
                              std::optional<std::uint64_t> exceptions_bytes);

class RunJournal {
public:
    // Opens the journal keeping its first `keep` bytes (0 starts it afresh).
    static Result<RunJournal> open(const std::filesystem::path& path, std::uint64_t keep);
    // The first line of a new journal: the run's input and options.
    Status identify(std::string_view identity_line);
    // One line in one write, so a killed run leaves at most a torn last line.
    // `exceptions_bytes`, when known, follows the sizes; the file's stamp,
    // when not empty, ends the line.
    Status finished(const std::string& root_id, std::uint64_t manifest_bytes,
                    std::uint64_t export_bytes,
                    std::optional<std::uint64_t> exceptions_bytes = std::nullopt,
                    std::string_view stamp = {});
    Status mailbox(const std::string& mailbox_id, std::uint64_t manifest_bytes,
                   std::uint64_t export_bytes, const MailboxMark& mark,
                   std::optional<std::uint64_t> exceptions_bytes = std::nullopt);

private:
    explicit RunJournal(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
};

}  // namespace corvel
