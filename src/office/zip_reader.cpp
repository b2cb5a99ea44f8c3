/*
 * Implements ZipReader on libarchive's seekable ZIP format, feeding it through callbacks that
 * pread the shared file descriptor. Each pass over the archive is a Session with its own
 * libarchive handle, read offset and cursor state. Impl::restart builds a fresh session and
 * Impl::advance moves the cursor to the next header. read_directory must run first: it opens a
 * session and reads the first header. entry_names and read_entries reuse that session only while
 * it stands on the unread first entry, and read_entry reuses it while the wanted name may still
 * lie ahead; otherwise they restart, and any header or data error marks the session broken so the
 * next call starts over.
 */
#include "office/zip_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/archive_library.h"
#include "base/posix_file.h"

namespace corvel::office {

namespace {

// Size of both the session's read buffer filled by read_cb and the decompression block used by
// read_current.
constexpr std::size_t kBlock = 64 * 1024;

// Deleter for ArchivePtr; a null pointer is ignored, so an empty handle is released without a
// libarchive call.
struct ArchiveFree {
    void operator()(archive* a) const {
        if (a) archive_read_free(a);
    }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// Falls back to a fixed text when there is no handle or its message is null or empty, so
// last_error and entry reasons are never blank.
std::string archive_text(archive* a) {
    const char* s = a ? archive_error_string(a) : nullptr;
    return s && *s ? s : "unknown archive error";
}

// One pass over the archive: a libarchive handle reading the shared file
// descriptor through its own offset, so a rescan is just a new session.
struct Session {
    ArchivePtr handle;
    // Copied from Impl::fd, which keeps ownership; a Session never closes it.
    int fd = -1;
    // Bounds SEEK_END in seek_cb and clamps skips in skip_cb.
    std::int64_t size = 0;
    // Each session keeps its own position and reads with pread, so the descriptor's shared file
    // position is never used.
    std::int64_t offset = 0;
    // read_cb hands libarchive a pointer into this buffer, so its contents must stay untouched
    // until libarchive asks for the next block.
    std::vector<char> buffer = std::vector<char>(kBlock);
    long index = -1;         // position of the current header, -1 before the first
    std::string name;        // name of the current entry
    bool consumed = false;   // the current entry's data has been read
    bool encrypted = false;  // the current entry's data needs a password
    bool at_end = false;
    bool broken = false;  // an error left the handle unusable
};

// Reads up to one block at the session offset, retrying on EINTR, and advances the offset by what
// was read; 0 at end of file tells libarchive there is no more. On failure it stores the errno
// text on the handle and returns -1.
la_ssize_t read_cb(archive* a, void* data, const void** out) {
    auto* s = static_cast<Session*>(data);
    ssize_t n;
    do {
        n = ::pread(s->fd, s->buffer.data(), s->buffer.size(), s->offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        archive_set_error(a, errno, "%s", errno_text(errno).c_str());
        return -1;
    }
    s->offset += n;
    *out = s->buffer.data();
    return n;
}

// The target is base plus offset, with base 0 for SEEK_SET, the current offset for SEEK_CUR and
// the file size for SEEK_END: with size 1000, SEEK_END and -22 give 978. Only negative targets are
// refused.
la_int64_t seek_cb(archive*, void* data, la_int64_t offset, int whence) {
    auto* s = static_cast<Session*>(data);
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = s->offset;
    if (whence == SEEK_END) base = s->size;
    const std::int64_t target = base + offset;
    if (target < 0) return ARCHIVE_FATAL;
    s->offset = target;
    return target;
}

// Moves forward without reading, never past the end: with size 100, offset 90 and a request of 50,
// it steps 10 and reports 10, so libarchive sees a short skip.
la_int64_t skip_cb(archive*, void* data, la_int64_t request) {
    auto* s = static_cast<Session*>(data);
    if (request <= 0) return 0;
    const std::int64_t left = s->size > s->offset ? s->size - s->offset : 0;
    const std::int64_t step = request < left ? request : left;
    s->offset += step;
    return step;
}

}  // namespace

// Owns the descriptor and file size; sessions borrow them. last_error holds the text of the latest
// restart or advance failure.
struct ZipReader::Impl {
    FileDescriptor fd;
    std::int64_t size = 0;
    std::unique_ptr<Session> session;
    std::string last_error;

    // Replacing the session frees the previous handle first. The Session lives on the heap, so the
    // callback data pointer stays valid for the handle's life; the callbacks must be set before
    // archive_read_open1. On failure the new session is left broken, so later calls restart rather
    // than use it.
    bool restart() {
        session = std::make_unique<Session>();
        session->fd = fd.get();
        session->size = size;
        archive* a = archive_read_new();
        if (!a) {
            last_error = "cannot allocate archive reader";
            session->broken = true;
            return false;
        }
        session->handle.reset(a);
        archive_read_support_format_zip_seekable(a);
        archive_read_set_read_callback(a, read_cb);
        archive_read_set_seek_callback(a, seek_cb);
        archive_read_set_skip_callback(a, skip_cb);
        archive_read_set_callback_data(a, session.get());
        if (archive_read_open1(a) != ARCHIVE_OK) {
            last_error = archive_text(a);
            session->broken = true;
            return false;
        }
        return true;
    }

    // True when the session stands on the first entry, not yet read.
    bool at_first_unread() const {
        // index 0 means exactly one header has been read; this is the state read_directory leaves,
        // which lets entry_names and read_entries continue without a rescan.
        return session && !session->broken && !session->at_end && session->index == 0 &&
               !session->consumed;
    }

    enum class Step { entry, end, error };

    // broken and at_end are sticky: once set, the handle is not touched again until restart. A
    // header returned with ARCHIVE_WARN still counts as an entry; only worse codes, or a null
    // entry, fail.
    Step advance() {
        Session& s = *session;
        if (s.broken) return Step::error;
        if (s.at_end) return Step::end;
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(s.handle.get(), &entry);
        if (r == ARCHIVE_EOF) {
            s.at_end = true;
            return Step::end;
        }
        if (r < ARCHIVE_WARN || !entry) {
            last_error = archive_text(s.handle.get());
            s.broken = true;
            return Step::error;
        }
        ++s.index;
        const char* name = archive_entry_pathname_utf8(entry);
        // Prefers the UTF-8 pathname, falls back to the raw one, and uses an empty name when
        // neither exists.
        if (!name) name = archive_entry_pathname(entry);
        s.name = name ? name : "";
        s.encrypted = archive_entry_is_encrypted(entry) > 0;
        s.consumed = false;
        return Step::entry;
    }

    // consumed is set before reading, so read_entry never tries to reread this entry from the
    // cursor. Data arrives in kBlock pieces until libarchive returns 0.
    ZipEntryRead read_current(std::size_t max_size) {
        Session& s = *session;
        ZipEntryRead out;
        s.consumed = true;
        std::vector<char> block(kBlock);
        while (true) {
            const la_ssize_t n = archive_read_data(s.handle.get(), block.data(), block.size());
            if (n == 0) break;
            // A failed read leaves the handle mid-entry, so the session is marked broken and the
            // next call restarts.
            if (n < 0) {
                out.status = ZipEntryRead::Status::read_failed;
                out.reason = archive_text(s.handle.get());
                out.encrypted = s.encrypted;
                out.data.clear();
                s.broken = true;
                return out;
            }
            // Checked before appending: with max_size 100, 96 bytes held and an 8-byte block, 104
            // exceeds the limit and the read fails with no data kept.
            if (out.data.size() + static_cast<std::size_t>(n) > max_size) {
                out.status = ZipEntryRead::Status::read_failed;
                out.reason = fmt::format("entry {} is larger than {} bytes when decompressed",
                                         s.name, max_size);
                out.data.clear();
                out.data.shrink_to_fit();
                s.broken = true;
                return out;
            }
            out.data.append(block.data(), static_cast<std::size_t>(n));
        }
        return out;
    }
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr<Impl> needs the full type to move and
// destroy it.
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

// Only checks that the library is usable and opens the file; no archive data is parsed and no
// session exists until read_directory.
Result<ZipReader> ZipReader::open_file(const std::filesystem::path& path) {
    if (!archive_library().ok()) return make_error(ErrorKind::unsupported, archive_library().error);
    auto file = open_for_reading(path);
    if (!file) return file.failure();
    auto impl = std::make_unique<Impl>();
    impl->fd = std::move(file->fd);
    impl->size = static_cast<std::int64_t>(file->size);
    return ZipReader(std::move(impl));
}

// An archive with no entries succeeds, because advance returning end is not an error.
Status ZipReader::read_directory() {
    // The seekable reader parses the whole central directory when the first
    // header is requested, so that is part of "reading the directory".
    if (!impl_->restart() || impl_->advance() == Impl::Step::error) {
        return make_error(impl_->last_error);
    }
    return {};
}

// The first name is pushed before the loop because the cursor already stands on it. Any error
// midway discards the names gathered so far. Afterwards the session is at end, so a later
// read_entry finds nothing ahead and restarts on its second pass.
Result<std::vector<std::string>> ZipReader::entry_names() {
    Impl& d = *impl_;
    if (!d.at_first_unread()) {
        if (!d.restart() || d.advance() == Impl::Step::error) return make_error(d.last_error);
    }
    std::vector<std::string> names;
    // An empty archive gives an empty list.
    if (d.session->at_end) return names;
    names.push_back(d.session->name);
    while (true) {
        const Impl::Step step = d.advance();
        if (step == Impl::Step::error) return make_error(d.last_error);
        if (step == Impl::Step::end) break;
        names.push_back(d.session->name);
    }
    return names;
}

// A restart failure or an empty archive returns without calling visit. Unwanted entries are never
// read; the next header request moves past their data.
void ZipReader::read_entries(const std::function<bool(std::string_view)>& wanted,
                             const std::function<bool(std::string_view, ZipEntryRead&)>& visit,
                             std::size_t max_size) {
    Impl& d = *impl_;
    if (!d.at_first_unread()) {
        if (!d.restart() || d.advance() != Impl::Step::entry) return;
    }
    while (true) {
        const std::string name = d.session->name;
        if (wanted(name)) {
            ZipEntryRead entry = d.read_current(max_size);
            // A failed read has marked the session broken, so the pass cannot continue past it.
            if (!visit(name, entry) || !entry.ok()) return;
        }
        if (d.advance() != Impl::Step::entry) return;
    }
}

// The first matching entry at or after the cursor is returned, which with duplicate names need not
// be the first in the archive.
ZipEntryRead ZipReader::read_entry(std::string_view name, std::size_t max_size) {
    Impl& d = *impl_;
    auto open_failed = [&](std::string reason) {
        ZipEntryRead out;
        out.status = ZipEntryRead::Status::open_failed;
        out.reason = std::move(reason);
        return out;
    };
    for (int pass = 0; pass < 2; ++pass) {
        // Restarts when read_directory was never called, when the session is broken, and always on
        // the second pass; s is bound after this because restart replaces the session.
        if (pass == 1 || !d.session || d.session->broken) {
            if (!d.restart()) return open_failed(d.last_error);
        }
        Session& s = *d.session;
        // A scan that began at the archive's start has seen every entry, so a miss is final and
        // the second pass is skipped.
        const bool from_start = s.index < 0 || d.at_first_unread();
        // The current entry is still unread and matches, so it is read without moving the cursor.
        if (s.index >= 0 && !s.consumed && !s.at_end && s.name == name) {
            return d.read_current(max_size);
        }
        while (true) {
            const Impl::Step step = d.advance();
            if (step == Impl::Step::error) return open_failed(d.last_error);
            if (step == Impl::Step::end) break;
            if (s.name == name) return d.read_current(max_size);
        }
        // Otherwise the name may lie behind the cursor: with the cursor on consumed entry 5 and
        // the name at entry 2, pass 0 scans 6 to the end, and pass 1 restarts and finds it.
        if (from_start) break;
    }
    return open_failed(fmt::format("no entry named {}", name));
}

}  // namespace corvel::office
