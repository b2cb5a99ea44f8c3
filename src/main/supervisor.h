// Crash containment: a thin parent process runs the ingest as its child.
// The child keeps the list of files it holds in the output directory; when a
// native fault kills it, the parent records those files as failed and starts
// the child again, resuming the run without them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "main/config.h"

namespace corvel {

// Files held by the ingest right now, one "<id>\t<display path>" line each.
inline constexpr const char* kHeldFile = "held.list";
// Files whose parse killed the ingest, one "<id>\t<display path>\t<error>"
// line each (for a mailbox message "<mailbox id>#<position>" and
// "<path>#<position + 1>"); never tried again.
inline constexpr const char* kCrashedFile = "crashed.list";

// The message each mailbox in flight is reading, kept where the supervising
// process can read it after the ingest died: a crash while a message is read
// costs that message alone, and the mailbox resumes without it. A mailbox
// between two messages is not to blame; one still being opened (or without
// a mark) is, as a whole. Does nothing without a supervisor.
class ReadingMark {
public:
    explicit ReadingMark(const std::string& mailbox_id);
    // The mark stays, "between messages", until forget_reading_mark: the
    // driver may not have taken the mailbox's last items yet.
    ~ReadingMark();
    ReadingMark(const ReadingMark&) = delete;
    ReadingMark& operator=(const ReadingMark&) = delete;
    void reading(std::uint64_t position);
    void between();

private:
    void* slot_ = nullptr;
};
// Called once the mailbox is no longer held.
void forget_reading_mark(const std::string& mailbox_id);

// The work item a worker thread is handling, kept where the supervising
// process can read it: more files are sent than there are workers, and a
// crash is blamed on the files being handled, not on those still waiting in
// the queue. One per worker thread; does nothing without a supervisor.
class WorkingMark {
public:
    WorkingMark();
    ~WorkingMark();
    WorkingMark(const WorkingMark&) = delete;
    WorkingMark& operator=(const WorkingMark&) = delete;
    void working(const std::string& id);
    void idle();

private:
    void* slot_ = nullptr;
};

// Tells the supervising process the ingest is moving: a handled result, a
// mailbox message read. Cheap; does nothing without a supervisor.
void note_progress();

// A crashed file, or (with `message`) one message of the mailbox `id`,
// whose `path` then names the message as "<mailbox>#<number from 1>".
struct CrashedFile {
    std::string id, path, error;
    std::optional<std::uint64_t> message;
};
std::vector<CrashedFile> read_crashed_files(const std::filesystem::path& output_dir);
// Adds files the ingest gave up on to the crashed list: a restarted ingest
// does not try them again.
void record_given_up(const std::filesystem::path& output_dir,
                     const std::vector<CrashedFile>& files);

// The status an ingest ends with to be started afresh, resuming: parses
// stuck past the timeout hold threads (and the work they were doing) that
// only the end of the process frees.
inline constexpr int kRecycleStatus = 75;
// Whether this process is an ingest run by a supervisor, which restarts it
// on kRecycleStatus.
bool supervised();

// Runs `ingest` in a child process until it ends other than by a signal
// (or a crash with no file held) and returns its exit status. A child that
// holds files and shows no progress for the parse timeout plus a grace
// period is stuck: it is killed and its files count as crashed. Call on the
// main thread before any other thread exists.
int supervise(RunConfig config, const std::function<int(const RunConfig&)>& ingest);

}  // namespace corvel
