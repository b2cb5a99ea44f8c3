#include "pipeline/archive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/archive_library.h"
#include "base/path_patterns.h"
#include "base/paths.h"
#include "base/posix_file.h"
#include "base/walk.h"
#include "pipeline/entry_names.h"
#include "pipeline/formats.h"

namespace corvel {

namespace fs = std::filesystem;

std::string readable_size(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = -1;
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.2f} {}", value, units[unit]);
}

namespace {

struct ArchiveReadDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

// The entry name made safe: only ordinary components survive, so nothing
// can be written outside the destination.
fs::path safe_entry_path(std::string_view name) {
    fs::path out;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        std::size_t next = name.find_first_of("/\\", pos);
        std::string_view part =
            name.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
        const bool drive = part.size() == 2 && part[1] == ':';
        // A component past the file system's name limit would fail the
        // whole archive; it is shortened instead.
        if (!part.empty() && part != "." && part != ".." && !drive) out /= fit_file_name(part);
        if (next == std::string_view::npos) break;
        pos = next + 1;
    }
    return out;
}

bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

namespace {

// Registers the reader for `format`. Only decompression built into
// libarchive is accepted: a filter that would fall back to running an
// outside program (ARCHIVE_WARN) is refused, so a crafted file can never
// make us start one.
Status configure_reader(struct archive* a, std::string_view format) {
    auto filter = [&](int (*add)(struct archive*)) -> Status {
        if (add(a) != ARCHIVE_OK) {
            return make_error(
                fmt::format("{} parse error: no built-in decompression for this format", format));
        }
        return {};
    };
    if (format == "zip") {
        archive_read_support_format_zip_seekable(a);
        return {};
    }
    if (format == "7z") {
        archive_read_support_format_7zip(a);
        return {};
    }
    const bool tar = format.starts_with("tar");
    if (tar) {
        archive_read_support_format_tar(a);
    } else {
        archive_read_support_format_raw(a);
    }
    if (format.ends_with("gz")) return filter(archive_read_support_filter_gzip);
    if (format.ends_with("bz2")) return filter(archive_read_support_filter_bzip2);
    if (format.ends_with("xz")) return filter(archive_read_support_filter_xz);
    return {};
}

// The name of the one file inside a compressed single file: the archive's
// own name without its last suffix ("report.pdf.gz" holds "report.pdf").
fs::path single_file_name(const fs::path& archive) {
    std::string name = path_text(archive.filename());
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return safe_entry_path(name);
}

}  // namespace

Status extract_archive(const fs::path& archive_path, const fs::path& destination,
                       std::uint64_t limit, std::vector<Note>* notes, std::uint64_t max_entries,
                       std::uint64_t* expanded, std::uint64_t timeout_ms,
                       std::uint64_t single_file_prefix_bytes) {
    // Checked between blocks: unpacking that runs too long stops where it
    // is, and the scratch directory goes with the error as on any failure.
    const auto started = std::chrono::steady_clock::now();
    auto timed_out = [&] {
        return timeout_ms != 0 &&
               std::chrono::steady_clock::now() - started > std::chrono::milliseconds(timeout_ms);
    };
    const std::string format = archive_format_name(archive_path);
    const bool single = is_single_file_archive(format);
    auto file = open_for_reading(archive_path);
    if (!file)
        return Error{file.error_kind(), fmt::format("{} open error: {}", format, file.error())};

    if (!archive_library().ok()) {
        return make_error(ErrorKind::unsupported,
                          fmt::format("{} open error: {}", format, archive_library().error));
    }
    std::unique_ptr<struct archive, ArchiveReadDeleter> reader(archive_read_new());
    if (!reader) return make_error(fmt::format("{} parse error: out of memory", format));
    if (auto st = configure_reader(reader.get(), format); !st) return st;
    if (archive_read_open_fd(reader.get(), file->fd.get(), 64 * 1024) != ARCHIVE_OK) {
        const char* err = archive_error_string(reader.get());
        return make_error(
            fmt::format("{} parse error: {}", format, err ? err : "unreadable archive"));
    }
    // The raw reader takes any bytes; a single compressed file that is not
    // compressed at all is refused rather than copied under a new name.
    if (single && archive_filter_count(reader.get()) < 2) {
        return make_error(fmt::format("{} parse error: not a {} stream", format, format));
    }

    std::uint64_t total = 0;
    std::uint64_t entry_number = 0;
    std::vector<char> buffer(256 * 1024);
    auto note = [&](Note made) {
        if (notes) notes->push_back(std::move(made));
    };
    auto reader_error = [&](const char* fallback) {
        const char* err = archive_error_string(reader.get());
        return std::string(err ? err : fallback);
    };
    // Damaged headers are skipped as the reader finds its way back to the
    // next good one (one block at a time for a tar); one note tells of each
    // damaged stretch and of the entry it came after.
    std::uint64_t retried_blocks = 0;
    std::string retry_reason;
    auto note_retries = [&] {
        if (retried_blocks == 0) return;
        note(corrupt_note(fmt::format("{} damaged header after entry {} skipped ({} {}): {}",
                                      format, entry_number, retried_blocks,
                                      retried_blocks == 1 ? "retry" : "retries", retry_reason)));
        retried_blocks = 0;
    };
    while (true) {
        struct archive_entry* entry = nullptr;
        int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_RETRY) {
            if (retried_blocks++ == 0) retry_reason = reader_error("damaged header");
            if (timed_out())
                return make_error(ErrorKind::timeout,
                                  fmt::format("parse timeout after {}ms", timeout_ms));
            continue;
        }
        note_retries();
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) {
            return make_error(
                fmt::format("{} entry error: {}", format, reader_error("unreadable entry")));
        }
        // A warning leaves the entry readable but not as stored (a path the
        // reader refused, an attribute it could not apply): it is read and
        // the warning goes with it.
        if (rc == ARCHIVE_WARN) {
            const char* shown = archive_entry_pathname_utf8(entry);
            if (shown == nullptr) shown = archive_entry_pathname(entry);
            note(corrupt_note(fmt::format("{} entry {} warning: {} (read as \"{}\")", format,
                                          entry_number + 1, reader_error("warning"),
                                          shown ? shown : "")));
        }
        if (archive_entry_is_encrypted(entry)) {
            return make_error(
                ErrorKind::encrypted,
                fmt::format("{} entry error: encrypted entries are not supported", format));
        }
        // Every entry counts, empty or not: a hundred thousand empty files
        // cost nothing against the byte limit but as much as any others.
        ++entry_number;
        if (timed_out())
            return make_error(ErrorKind::timeout,
                              fmt::format("parse timeout after {}ms", timeout_ms));
        if (entry_number > max_entries) {
            return make_error(ErrorKind::limit, fmt::format("{} entries {} exceeded max {}", format,
                                                            entry_number, max_entries));
        }
        std::optional<std::string> name;
        if (!single) {
            name = entry_name_text(entry);
            if (!name) {
                note(corrupt_note(
                    fmt::format("{} entry {} has no name; skipped", format, entry_number)));
                archive_read_data_skip(reader.get());
                continue;
            }
        }
        fs::path rel = single ? single_file_name(archive_path) : safe_entry_path(*name);
        const bool is_dir =
            archive_entry_filetype(entry) == AE_IFDIR || (name && name->back() == '/');
        if (rel.empty()) continue;
        // Links (symbolic or hard) are never recreated: a link could point
        // outside the destination or at a file written earlier.
        if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr)
            continue;
        fs::path target = destination / rel;
        std::error_code ec;
        if (is_dir) {
            fs::create_directories(target, ec);
            if (ec) return make_error(fmt::format("{} dir create error: {}", format, ec.message()));
            continue;
        }
        if (archive_entry_filetype(entry) != AE_IFREG && archive_entry_filetype(entry) != 0)
            continue;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return make_error(fmt::format("{} dir create error: {}", format, ec.message()));
        // Two entries with one name (a ZIP may hold both) keep both files:
        // later ones are numbered as attachments are.
        if (fs::path first = target; entry_exists(first)) {
            const std::string name = path_text(first.filename());
            for (std::uint64_t k = 1; entry_exists(target); ++k) {
                target = first.parent_path() / fit_file_name(numbered_name(name, k));
            }
        }
        auto out = create_for_writing(target, /*no_follow=*/true, kPrivateFileMode);
        if (!out)
            return Error{out.error_kind(),
                         fmt::format("{} file create error: {}", format, out.error())};
        std::uint64_t written = 0;
        // The one file of a compressed single file whose reader reads only
        // the start of it: what it would never read is never unpacked.
        const bool prefix_only =
            single && single_file_prefix_bytes < limit && reads_prefix_only(lower_extension(rel));
        while (true) {
            la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
            if (n == 0) break;
            if (prefix_only && n > 0 &&
                written + static_cast<std::uint64_t>(n) > single_file_prefix_bytes) {
                const auto keep = static_cast<std::size_t>(single_file_prefix_bytes - written);
                if (const int err = write_all(out->get(), std::string_view(buffer.data(), keep));
                    err != 0) {
                    return errno_error(err, fmt::format("{} extract error: ", format));
                }
                written += keep;
                note(
                    limit_note(fmt::format("{} unpacked up to {} bytes, all that is read of {} "
                                           "(--max-text-bytes)",
                                           format, single_file_prefix_bytes, path_text(rel))));
                break;
            }
            if (n == ARCHIVE_WARN || n == ARCHIVE_RETRY) {
                // The rest of the entry cannot be trusted: what was read is
                // kept and the warning says so.
                note(corrupt_note(fmt::format("{} entry {} warning: {}; read in part", format,
                                              entry_number, reader_error("warning"))));
                break;
            }
            if (n < 0) {
                return make_error(
                    fmt::format("{} extract error: {}", format, reader_error("read failed")));
            }
            const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
            if (const int err = write_all(out->get(), chunk); err != 0) {
                return errno_error(err, fmt::format("{} extract error: ", format));
            }
            written += static_cast<std::uint64_t>(n);
            if (timed_out()) {
                return make_error(fmt::format("parse timeout after {}ms", timeout_ms));
            }
            // Stop a single runaway entry as soon as it alone crosses the
            // limit instead of filling the disk before the check below.
            if (written > limit) break;
        }
        total = (UINT64_MAX - total < written) ? UINT64_MAX : total + written;
        if (expanded) *expanded = total;
        if (total > limit) {
            return make_error(
                ErrorKind::limit,
                fmt::format("{} expanded bytes {} ({}) exceeded max {} ({})", format,
                            readable_size(total), total, readable_size(limit), limit));
        }
    }
    return {};
}

WorkerMessage expand_archive(const WorkItem& archive, const ArchiveSettings& settings) {
    auto dir = create_container_temp_dir();
    if (!dir) return FailedMessage{archive, dir.failure()};
    TempDir temp = std::move(dir).value();
    std::vector<Note> notes;
    // What the other archives of the same top-level file already used is
    // gone from this one's allowance.
    const std::uint64_t used = settings.budget ? settings.budget->used(archive.root_id) : 0;
    const std::uint64_t limit =
        used >= settings.max_expanded_bytes ? 0 : settings.max_expanded_bytes - used;
    std::uint64_t expanded = 0;
    Status extracted =
        extract_archive(archive.path, temp.path(), limit, &notes, settings.max_entries, &expanded,
                        settings.timeout_ms, settings.max_text_bytes);
    if (settings.budget) settings.budget->charge(archive.root_id, expanded);
    if (auto st = std::move(extracted); !st) {
        return FailedMessage{archive, st.failure()};  // `temp` deletes the directory
    }
    std::vector<WorkItem> children;
    walk_files(temp.path(), [&](const fs::path& file) {
        std::string ext = lower_extension(file);
        if (!is_supported_inner_extension(ext)) return;
        std::error_code ec;
        fs::path rel = fs::relative(file, temp.path(), ec);
        std::string rel_text = path_text(ec ? file : rel);
        WorkItem child = make_archive_entry_item(archive, file, rel_text, std::move(ext));
        if (!passes_patterns({child.relative_origin(), rel_text}, settings.include_patterns,
                             settings.exclude_patterns, files_held(child.extension))) {
            return;
        }
        children.push_back(std::move(child));
    });
    return ArchiveExpandedMessage{archive, std::move(children), std::move(temp), std::move(notes)};
}

}  // namespace corvel
