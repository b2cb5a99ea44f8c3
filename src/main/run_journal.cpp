/*
 * Reads and writes run.journal, the append-only record of which top-level files finished and how
 * far each mailbox got, together with the output files' sizes at that moment. read_run_journal
 * parses the identity line and then the file and mailbox lines. It checks each line's recorded
 * sizes against journal_targets and stops at the first torn or impossible line. Its journal_bytes
 * tells RunJournal::open how much to keep, and everything after that is cut.
 * write_finished_journal rewrites the journal from scratch with one set of sizes for every
 * finished file.
 */
#include "main/run_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/digest.h"

namespace corvel {

std::string file_stamp(const std::filesystem::path& file, const std::filesystem::path& output_dir) {
    struct stat st {};
    // A file that cannot be stat'ed gets no stamp, and its journal line carries none.
    if (::stat(file.c_str(), &st) != 0) return {};
    // The folder matters as well: a file whose folder name another file
    // took (report.pdf beside report.docx) is written elsewhere once that
    // file comes or goes.
    const std::string folder = sha1_hex(output_dir.generic_string()).substr(0, 16);
    const long long mtime_ns =
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    // For example, 2048 bytes modified 1.5 s after the epoch gives "@2048:1500000000:" followed by
    // 16 hex characters of the folder hash. The leading @ lets the reader tell a stamp from a
    // number.
    return fmt::format("@{}:{}:{}", static_cast<std::uint64_t>(st.st_size), mtime_ns, folder);
}

JournalTargets journal_targets(const std::filesystem::path& output_dir, bool exports) {
    auto size_of = [](const std::filesystem::path& file) -> std::uint64_t {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        // A missing file counts as 0 bytes, so any line recording more of it than that is damage.
        return ec ? 0 : static_cast<std::uint64_t>(size);
    };
    JournalTargets targets;
    targets.manifest = size_of(output_dir / "hierarchy.manifest.jsonl");
    // Without exports this target stays empty, and export sizes go unchecked.
    if (exports) targets.exports = size_of(output_dir / "exports" / "chunks.rag.jsonl");
    targets.exceptions = size_of(output_dir / "exceptions.jsonl");
    return targets;
}

namespace {

// Why the sizes of a line cannot be right, or nothing.
std::optional<std::string> mismatch(std::uint64_t line_number, const char* file,
                                    std::uint64_t recorded, std::optional<std::uint64_t> actual,
                                    std::uint64_t before) {
    // Two checks: a size beyond the file's actual length, and a size smaller than the line before,
    // since each file only grows while the journal is written.
    if (actual && recorded > *actual) {
        return fmt::format("line {} records {} bytes of {}, which has {}", line_number, recorded,
                           file, *actual);
    }
    if (recorded < before) {
        return fmt::format("line {} records {} bytes of {}, fewer than the line before ({})",
                           line_number, recorded, file, before);
    }
    return std::nullopt;
}

}  // namespace

JournalState read_run_journal(const std::filesystem::path& path,
                              const std::optional<JournalTargets>& targets) {
    JournalState state;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::uint64_t offset = 0;
    std::uint64_t line_number = 0;
    while (std::getline(in, line)) {
        // getline stops at end of file only on a last line with no newline, which a crash in the
        // middle of a write leaves; that line is neither kept nor counted.
        if (in.eof()) break;  // no newline: torn
        ++line_number;
        // Only the first line can be the identity; its bytes count toward journal_bytes, so a
        // truncation keeps it.
        if (line_number == 1 && !line.empty() && line.front() == '{') {
            state.identity = line;
            offset += line.size() + 1;
            state.journal_bytes = offset;
            continue;
        }
        // "id M E [X]" for a finished tree, "id M E items walked [X]" for a
        // mailbox's progress; X, the exceptions report's size, came later.
        std::istringstream fields(line);
        std::string id;
        std::vector<std::uint64_t> numbers;
        if (!(fields >> id)) break;
        for (std::uint64_t n; fields >> n;) numbers.push_back(n);
        // Two numbers are a finished file and three a finished file with X; four are a mailbox and
        // five a mailbox with X. Any other count ends the read, keeping only the lines before it.
        if (numbers.size() < 2 || numbers.size() > 5) break;
        const bool mailbox = numbers.size() >= 4;
        // A finished file's stamp, last on its line.
        std::string stamp;
        // The number loop stopped on the stamp or at the end of the line and set failbit; clearing
        // it lets the stamp be read.
        fields.clear();
        if (!mailbox && fields >> stamp && stamp.front() != '@') stamp.clear();
        // For example, "r 100 20 5 @..." has three numbers, so 5 is its exceptions size, while "m
        // 100 20 7 3" has four: a mailbox without one.
        const std::optional<std::uint64_t> exceptions =
            numbers.size() == (mailbox ? 5u : 3u) ? std::optional<std::uint64_t>(numbers.back())
                                                  : std::nullopt;
        if (targets) {
            // A size past the end of its file (or one that went backwards)
            // is not what this program wrote: trusting it would keep lines
            // that are not there, or size a buffer from a stray number.
            std::optional<std::string> wrong =
                mismatch(line_number, "hierarchy.manifest.jsonl", numbers[0], targets->manifest,
                         state.manifest_bytes);
            if (!wrong) {
                wrong = mismatch(line_number, "exports/chunks.rag.jsonl", numbers[1],
                                 targets->exports, targets->exports ? state.export_bytes : 0);
            }
            if (!wrong && exceptions) {
                wrong = mismatch(line_number, "exceptions.jsonl", *exceptions, targets->exceptions,
                                 state.exceptions_bytes.value_or(0));
            }
            if (wrong) {
                state.damage = std::move(wrong);
                // The bad line and every complete line after it are counted as dropped;
                // journal_bytes stays at the end of the last good line.
                state.dropped_lines = 1;
                while (std::getline(in, line) && !in.eof()) ++state.dropped_lines;
                break;
            }
        }
        if (mailbox) {
            state.mailboxes[id] = MailboxMark{numbers[2], numbers[3]};
        } else {
            state.finished_roots.insert(id);
            if (!stamp.empty()) state.stamps[id] = std::move(stamp);
        }
        // The sizes come from the last accepted line; a line without X resets exceptions_bytes to
        // empty.
        state.manifest_bytes = numbers[0];
        state.export_bytes = numbers[1];
        state.exceptions_bytes = exceptions;
        offset += line.size() + 1;
        // journal_bytes is the byte length of the accepted prefix, which is the length open keeps.
        state.journal_bytes = offset;
    }
    return state;
}

Result<RunJournal> RunJournal::open(const std::filesystem::path& path, std::uint64_t keep) {
    // O_APPEND puts every write at the end, after the truncation below.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.valid()) return errno_error(errno);
    // Cuts the journal to its first keep bytes, dropping damaged or torn lines; a keep of 0
    // empties it.
    if (::ftruncate(fd.get(), static_cast<off_t>(keep)) != 0) return errno_error(errno);
    return RunJournal(std::move(fd));
}

namespace {

std::string exceptions_field(std::optional<std::uint64_t> bytes) {
    // Present only when the exceptions size is known; the reader tells the two forms apart by how
    // many numbers a line has.
    return bytes ? fmt::format("\t{}", *bytes) : std::string();
}

}  // namespace

Status RunJournal::identify(std::string_view identity_line) {
    std::string line(identity_line);
    // Every journal line ends in a newline, because the reader treats a line without one as torn.
    line.push_back('\n');
    if (const int err = write_all(fd_.get(), line); err != 0) return errno_error(err);
    return {};
}

Status RunJournal::finished(const std::string& root_id, std::uint64_t manifest_bytes,
                            std::uint64_t export_bytes,
                            std::optional<std::uint64_t> exceptions_bytes, std::string_view stamp) {
    // Produces tab-separated lines like "root\t100\t20\t5\t@...", where the exceptions size and
    // the stamp each appear only when known.
    const std::string line =
        fmt::format("{}\t{}\t{}{}{}{}\n", root_id, manifest_bytes, export_bytes,
                    exceptions_field(exceptions_bytes), stamp.empty() ? "" : "\t", stamp);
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

namespace corvel {

Status write_finished_journal(const std::filesystem::path& path, std::string_view identity,
                              const std::vector<std::string>& finished_ids,
                              const std::unordered_map<std::string, std::string>& stamps,
                              std::uint64_t manifest_bytes, std::uint64_t export_bytes,
                              std::optional<std::uint64_t> exceptions_bytes) {
    // Truncates the journal to empty, then writes the identity line if there is one and one line
    // per finished file, each with the same sizes. The first failed write ends it with that
    // status.
    auto journal = RunJournal::open(path, 0);
    if (!journal) return journal.failure();
    if (!identity.empty()) {
        if (auto st = journal->identify(identity); !st) return st;
    }
    for (const std::string& id : finished_ids) {
        // A file without a stamp gets a line without one.
        const auto stamp = stamps.find(id);
        if (auto st = journal->finished(
                id, manifest_bytes, export_bytes, exceptions_bytes,
                stamp == stamps.end() ? std::string_view() : std::string_view(stamp->second));
            !st) {
            return st;
        }
    }
    return {};
}

}  // namespace corvel
