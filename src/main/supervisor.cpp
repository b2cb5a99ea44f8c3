#include "main/supervisor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/console.h"
#include "main/held_list.h"
#include "main/interrupt.h"

namespace corvel {

namespace fs = std::filesystem;

namespace {

// Shared with the child (mapped before it is forked); null without one.
std::atomic<std::uint64_t>* progress_beat = nullptr;
// Set in the child only.
bool supervised_child = false;

// One slot per mailbox being read, in memory shared with the child: no
// system call per message. Ids are 40 hex digits.
enum SlotState : std::uint32_t { kFree, kClaimed, kOpening, kReading, kBetween };
struct ReadingSlot {
    std::atomic<std::uint32_t> state;
    std::atomic<std::uint64_t> position;
    char id[64];
};
constexpr std::size_t kReadingSlots = 512;
ReadingSlot* reading_slots = nullptr;

// One slot per worker thread, naming the work item it handles. A worker
// that found no free slot is counted: its files cannot be told apart from
// queued ones, and a crash then blames every file held, as without slots.
enum WorkingState : std::uint32_t { kUnused, kIdle, kWorking };
struct WorkingSlot {
    std::atomic<std::uint32_t> state;
    char id[60];
};
constexpr std::size_t kWorkingSlots = 2048;
struct WorkingMarks {
    std::atomic<std::uint64_t> unmarked_workers;
    WorkingSlot slots[kWorkingSlots];
};
WorkingMarks* working_marks = nullptr;

// Grace on top of the parse timeout before a child with no progress counts
// as stuck: a timed-out parse needs a moment to be reported and written.
constexpr std::chrono::seconds kStuckGrace{10};

// Restarts after a crash blamed on a file that was already set aside.
constexpr unsigned kMaxRestartsForOneCause = 2;

std::string signal_text(int signal) {
    const char* abbrev = ::sigabbrev_np(signal);
    return abbrev ? fmt::format("signal {}, SIG{}", signal, abbrev)
                  : fmt::format("signal {}", signal);
}

std::vector<std::pair<std::string, std::string>> read_held(const fs::path& output_dir) {
    return read_held_list(output_dir / kHeldFile);
}

bool holds_files(const fs::path& output_dir) { return !read_held(output_dir).empty(); }

// What a held file's mailbox mark says about the child's end.
enum class MarkState { NoMark, Opening, Reading, Between };

MarkState read_mark(const std::string& id, std::uint64_t& position) {
    if (reading_slots == nullptr) return MarkState::NoMark;
    for (std::size_t i = 0; i < kReadingSlots; ++i) {
        const ReadingSlot& slot = reading_slots[i];
        const std::uint32_t state = slot.state.load();
        if (state < kOpening || id.compare(slot.id) != 0) continue;
        position = slot.position.load();
        return state == kReading   ? MarkState::Reading
               : state == kBetween ? MarkState::Between
                                   : MarkState::Opening;
    }
    return MarkState::NoMark;
}

// The ids the child's workers were handling when it died; nullopt when
// some worker went unmarked, so that any held file may be one of them.
std::optional<std::unordered_set<std::string>> working_ids() {
    if (working_marks == nullptr || working_marks->unmarked_workers.load() != 0) {
        return std::nullopt;
    }
    std::unordered_set<std::string> ids;
    for (const WorkingSlot& slot : working_marks->slots) {
        if (slot.state.load() == kWorking) ids.emplace(slot.id);
    }
    return ids;
}

// One file (or mailbox message) blamed for a crash.
struct Blamed {
    std::string key;    // the crashed.list id: "<id>" or "<mailbox id>#<position>"
    std::string shown;  // the display path, "<path>#<number>" for a message
};

// Records what the child held when it died as crashed with `error`, and
// returns it; empty when nothing held is to blame (a mailbox between two
// messages is not). Files still queued are not to blame either, unless no
// file being handled is: a fault outside the workers then costs the files
// held, as it must cost something for a repeated crash not to restart the
// run forever. A file blamed before is returned again but not listed twice.
std::vector<Blamed> record_crashed(const fs::path& out, const std::string& error) {
    const auto held = read_held(out);
    const auto working = working_ids();
    struct Culprit {
        const std::string& id;
        const std::string& path;
        std::optional<std::uint64_t> message;  // the mailbox message being read
    };
    std::vector<Culprit> culprits;
    for (const bool narrow : {true, false}) {
        if (narrow && !working) continue;
        for (const auto& [id, path] : held) {
            std::uint64_t position = 0;
            const MarkState mark = read_mark(id, position);
            if (mark == MarkState::Between) continue;
            if (narrow && mark == MarkState::NoMark && working->count(id) == 0) continue;
            culprits.push_back(
                {id, path, mark == MarkState::Reading ? std::optional(position) : std::nullopt});
        }
        if (!culprits.empty()) break;
    }
    std::unordered_set<std::string> listed;
    for (const CrashedFile& file : read_crashed_files(out)) {
        listed.insert(file.message ? fmt::format("{}#{}", file.id, *file.message) : file.id);
    }
    std::vector<Blamed> blamed;
    std::ofstream crashed(out / kCrashedFile, std::ios::app);
    for (const Culprit& c : culprits) {
        Blamed b = c.message ? Blamed{fmt::format("{}#{}", c.id, *c.message),
                                      fmt::format("{}#{}", c.path, *c.message + 1)}
                             : Blamed{c.id, c.path};
        if (listed.insert(b.key).second) {
            print_err(fmt::format("Failed: {} => {}", b.shown, error));
            crashed << b.key << '\t' << b.shown << '\t' << error << '\n';
        }
        blamed.push_back(std::move(b));
    }
    return blamed;
}

// Waits for the child's end, passing on interrupts sent to this process
// alone (a terminal's Ctrl-C reaches the child directly), and kills a child
// that holds files but shows no progress for `stuck_after`. Sets `stuck`.
int wait_child(pid_t child, const sigset_t& watched, const fs::path& out,
               std::optional<std::chrono::milliseconds> stuck_after, bool& stuck) {
    using Clock = std::chrono::steady_clock;
    std::uint64_t last_beat = progress_beat ? progress_beat->load() : 0;
    Clock::time_point last_change = Clock::now();
    const timespec tick{1, 0};
    for (;;) {
        siginfo_t info{};
        const int signal = ::sigtimedwait(&watched, &info, &tick);
        if (signal == SIGCHLD) {
            int wstatus = 0;
            if (::waitpid(child, &wstatus, WNOHANG) == child) return wstatus;
            continue;
        }
        if (signal > 0) {
            if (info.si_code == SI_USER || info.si_code == SI_QUEUE) ::kill(child, info.si_signo);
            continue;
        }
        int wstatus = 0;
        if (::waitpid(child, &wstatus, WNOHANG) == child) return wstatus;
        if (!stuck_after || !progress_beat || stuck) continue;
        const std::uint64_t beat = progress_beat->load();
        if (beat != last_beat || !holds_files(out)) {
            last_beat = beat;
            last_change = Clock::now();
        } else if (Clock::now() - last_change > *stuck_after) {
            stuck = true;
            ::kill(child, SIGKILL);
        }
    }
}

// The processes whose parent is `parent`, read from /proc (zombies
// included, so they are reaped too).
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat_file(it->path() / "stat");
        std::string stat;
        if (!std::getline(stat_file, stat)) continue;  // gone meanwhile
        // "pid (command) state ppid ...": the command may hold anything,
        // so the fields are counted from its closing parenthesis.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        if (rest >> state >> ppid && ppid == parent) found.push_back(std::stoi(name));
    }
    return found;
}

// Outside programs a child started (tesseract, pdftoppm) outlive it when it
// crashes or is killed as stuck. This process is their subreaper, so they
// become its children: they are ended and reaped here, before the next
// child starts, rather than running on, holding a core and writing into the
// output's scratch space. A program they started in turn comes up on the
// next pass.
void end_orphans() {
    // Usually the child left nothing behind: asking costs one call, where
    // the list below reads an entry of every process on the system.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return;
    const pid_t self = ::getpid();
    for (int pass = 0; pass < 8; ++pass) {
        const std::vector<pid_t> orphans = children_of(self);
        if (orphans.empty()) return;
        for (const pid_t pid : orphans) ::kill(pid, SIGKILL);
        for (const pid_t pid : orphans) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

}  // namespace

ReadingMark::ReadingMark(const std::string& mailbox_id) {
    if (reading_slots == nullptr || mailbox_id.size() >= sizeof(ReadingSlot::id)) return;
    for (std::size_t i = 0; i < kReadingSlots; ++i) {
        ReadingSlot& slot = reading_slots[i];
        std::uint32_t expected = kFree;
        if (!slot.state.compare_exchange_strong(expected, kClaimed)) continue;
        std::memcpy(slot.id, mailbox_id.c_str(), mailbox_id.size() + 1);
        slot.position.store(0);
        slot.state.store(kOpening);
        slot_ = &slot;
        return;
    }
    // All slots taken: the mailbox goes unmarked and is blamed whole.
}

ReadingMark::~ReadingMark() { between(); }

void ReadingMark::reading(std::uint64_t position) {
    if (slot_ == nullptr) return;
    auto* slot = static_cast<ReadingSlot*>(slot_);
    slot->position.store(position);
    slot->state.store(kReading);
}

void ReadingMark::between() {
    if (slot_ != nullptr) static_cast<ReadingSlot*>(slot_)->state.store(kBetween);
}

void forget_reading_mark(const std::string& mailbox_id) {
    if (reading_slots == nullptr) return;
    for (std::size_t i = 0; i < kReadingSlots; ++i) {
        ReadingSlot& slot = reading_slots[i];
        if (slot.state.load() >= kOpening && mailbox_id.compare(slot.id) == 0) {
            slot.state.store(kFree);
            return;
        }
    }
}

WorkingMark::WorkingMark() {
    if (working_marks == nullptr) return;
    for (WorkingSlot& slot : working_marks->slots) {
        std::uint32_t expected = kUnused;
        if (slot.state.compare_exchange_strong(expected, kIdle)) {
            slot_ = &slot;
            return;
        }
    }
    working_marks->unmarked_workers.fetch_add(1);
}

WorkingMark::~WorkingMark() {
    if (slot_ != nullptr) {
        static_cast<WorkingSlot*>(slot_)->state.store(kUnused);
    } else if (working_marks != nullptr) {
        working_marks->unmarked_workers.fetch_sub(1);
    }
}

void WorkingMark::working(const std::string& id) {
    if (slot_ == nullptr) return;
    auto* slot = static_cast<WorkingSlot*>(slot_);
    // Idle while the id is written: a fault in between is not this file's.
    slot->state.store(kIdle);
    const std::size_t n = std::min(id.size(), sizeof(slot->id) - 1);
    std::memcpy(slot->id, id.data(), n);
    slot->id[n] = '\0';
    slot->state.store(kWorking);
}

void WorkingMark::idle() {
    if (slot_ != nullptr) static_cast<WorkingSlot*>(slot_)->state.store(kIdle);
}

void note_progress() {
    if (progress_beat) progress_beat->fetch_add(1, std::memory_order_relaxed);
}

void record_given_up(const fs::path& output_dir, const std::vector<CrashedFile>& files) {
    std::ofstream crashed(output_dir / kCrashedFile, std::ios::app);
    for (const CrashedFile& f : files) crashed << f.id << '\t' << f.path << '\t' << f.error << '\n';
}

bool supervised() { return supervised_child; }

std::vector<CrashedFile> read_crashed_files(const fs::path& output_dir) {
    std::vector<CrashedFile> files;
    std::ifstream in(output_dir / kCrashedFile);
    for (std::string line; std::getline(in, line);) {
        const std::size_t a = line.find('\t');
        const std::size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) continue;
        CrashedFile file{line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1), {}};
        if (const std::size_t hash = file.id.find('#'); hash != std::string::npos) {
            const std::string number = file.id.substr(hash + 1);
            file.id.resize(hash);
            if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            file.message = std::stoull(number);
        }
        files.push_back(std::move(file));
    }
    return files;
}

int supervise(RunConfig config, const std::function<int(const RunConfig&)>& ingest) {
    // The parent takes its signals synchronously: the child's end, and
    // interrupts, which it passes on only when they were sent to it alone
    // (a terminal's Ctrl-C reaches the child directly).
    sigset_t watched, previous;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGINT);
    sigaddset(&watched, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &watched, &previous);
    if (!config.resume) {
        std::error_code ec;
        fs::remove(fs::path(config.output_dir) / kCrashedFile, ec);
    }
    std::optional<std::chrono::milliseconds> stuck_after;
    if (config.parse_timeout_enabled) {
        // Beyond some centuries a timeout is no timeout; clamping keeps the
        // clock arithmetic from overflowing.
        stuck_after = std::chrono::milliseconds(
                          std::min<std::uint64_t>(config.parse_timeout_ms, 1'000'000'000'000ULL)) +
                      kStuckGrace;
    }
    // The child's progress counter, reading and working marks, in memory
    // both processes share.
    const std::size_t reading_bytes = sizeof(ReadingSlot) * (kReadingSlots + 1);
    const std::size_t shared_bytes = reading_bytes + sizeof(WorkingMarks);
    if (void* page = ::mmap(nullptr, shared_bytes, PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        page != MAP_FAILED) {
        progress_beat = new (page) std::atomic<std::uint64_t>(0);
        reading_slots = static_cast<ReadingSlot*>(page) + 1;
        for (std::size_t i = 0; i < kReadingSlots; ++i) {
            new (&reading_slots[i]) ReadingSlot{{kFree}, {0}, {}};
        }
        working_marks = new (static_cast<char*>(page) + reading_bytes) WorkingMarks{};
    }
    // Programs the child leaves behind come to this process, not to init.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::unordered_map<std::string, unsigned> times_blamed;
    for (;;) {
        // Marks an earlier child left name messages it was reading, not
        // what the next one reads.
        if (reading_slots != nullptr) {
            for (std::size_t i = 0; i < kReadingSlots; ++i) reading_slots[i].state.store(kFree);
            working_marks->unmarked_workers.store(0);
            for (WorkingSlot& slot : working_marks->slots) slot.state.store(kUnused);
        }
        std::fflush(nullptr);
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child < 0) {
            // No child: run here, without containment.
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            watch_interrupts();
            return ingest(config);
        }
        if (child == 0) {
            supervised_child = true;
            // A supervisor killed outright takes its ingest with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) std::_Exit(128 + SIGKILL);
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            watch_interrupts();
            const int status = ingest(config);
            std::fflush(nullptr);
            std::_Exit(status);
        }
        const fs::path out(config.output_dir);
        bool stuck = false;
        const int wstatus = wait_child(child, watched, out, stuck_after, stuck);
        end_orphans();
        if (WIFEXITED(wstatus)) {
            if (WEXITSTATUS(wstatus) != kRecycleStatus) return WEXITSTATUS(wstatus);
            config.resume = true;
            continue;
        }
        const int signal = WTERMSIG(wstatus);
        // Killed from outside (or by an interrupt that came before the child
        // could take it): not a fault of any file.
        if (!stuck && (signal == SIGKILL || signal == SIGINT || signal == SIGTERM)) {
            return 128 + signal;
        }
        const std::string error =
            stuck ? fmt::format("worker stuck (no progress for {:.1f}s)",
                                std::chrono::duration<double>(*stuck_after).count())
                  : fmt::format("worker crashed ({})", signal_text(signal));
        const std::vector<Blamed> blamed = record_crashed(out, error);
        if (blamed.empty()) {
            if (stuck) print_err(fmt::format("Stopped: {}", error));
            return 128 + signal;
        }
        // A file is set aside once it crashed the ingest; the ingest ending
        // again with the same file held means the fault lies elsewhere (a
        // damaged output it reopens, say), and restarting cannot help.
        for (const Blamed& b : blamed) {
            if (++times_blamed[b.key] > kMaxRestartsForOneCause) {
                print_err(fmt::format(
                    "Stopped: the ingest keeps ending ({}) with {} held, although that file is "
                    "set aside; not restarting it again",
                    error, b.shown));
                return 128 + signal;
            }
        }
        config.resume = true;
    }
}

}  // namespace corvel
