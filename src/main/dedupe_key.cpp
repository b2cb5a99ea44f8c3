#include "main/dedupe_key.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "base/digest.h"
#include "base/posix_file.h"
#include "base/unicode.h"
#include "elastic/date_adjust.h"
#include "mail/whitespace.h"
#include "output/language.h"

namespace corvel {

namespace {

// Small enough to come from the allocator's heap, not a fresh mapping
// (and left uninitialised: the read fills it).
constexpr std::size_t kReadBlock = 64 << 10;

// "Ann Lee <Ann@Example.com>" and "ann@example.com" are one address.
std::string normalized_address(std::string_view text) {
    std::string_view address = trim_unicode(text);
    const std::size_t open = address.rfind('<');
    if (open != std::string_view::npos) {
        const std::size_t close = address.find('>', open);
        if (close != std::string_view::npos) {
            address = trim_unicode(address.substr(open + 1, close - open - 1));
        }
    }
    return to_lower_unicode(address);
}

std::string address_list(const std::vector<std::string>& list) {
    std::vector<std::string> addresses;
    addresses.reserve(list.size());
    for (const std::string& entry : list) {
        std::string address = normalized_address(entry);
        if (!address.empty()) addresses.push_back(std::move(address));
    }
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    std::string out;
    for (const std::string& address : addresses) {
        if (!out.empty()) out += ", ";
        out += address;
    }
    return out;
}

// Readers write dates as RFC 3339 in the zone the source gave (a mailbox in
// UTC, a MIME header in the sender's zone); the instant is what copies share.
std::string normalized_date(std::string_view text) {
    const std::string_view trimmed = trim_unicode(text);
    std::optional<ZonedInstant> instant = parse_rfc3339(trimmed);
    if (!instant) instant = parse_rfc2822(trimmed);
    if (!instant) return collapse_whitespace(trimmed);
    using namespace std::chrono;
    const sys_seconds second = floor<seconds>(instant->utc);
    const sys_days day = floor<days>(second);
    const year_month_day ymd(day);
    const hh_mm_ss<seconds> time(second - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

bool is_document(const ItemRecord& record) { return record.item_type == "document"; }

// The item's text as its document will hold it: the body, or the markup
// when the body is blank.
const std::string& content_of(const ItemRecord& record) {
    return is_blank(record.body) ? record.body_html : record.body;
}

}  // namespace

FileKey file_dedupe_key(const std::filesystem::path& path) {
    FileKey out;
    Sha256 sha;
    std::uint64_t read_bytes = 0;
    auto opened = open_for_reading(path);
    if (!opened) {
        out.key = sha.hex_digest();
        out.note = note_from(
            opened.failure_with_prefix("dedupe key over the first 0 bytes: open error: "));
        return out;
    }
    const auto block = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBlock);
    while (true) {
        const ssize_t n = ::read(opened->fd.get(), block.get(), kReadBlock);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.note = loss_note(ErrorKind::io,
                                 fmt::format("dedupe key over the first {} bytes: read error: {}",
                                             read_bytes, errno_text(errno)));
            break;
        }
        if (n == 0) break;
        sha.update(std::span<const std::uint8_t>(block.get(), static_cast<std::size_t>(n)));
        read_bytes += static_cast<std::uint64_t>(n);
    }
    out.key = sha.hex_digest();
    return out;
}

std::string message_key_text(const ItemRecord& record) {
    std::vector<std::string> attachment_keys;
    attachment_keys.reserve(record.raw_attachments.size());
    for (const RawAttachment& a : record.raw_attachments) {
        attachment_keys.push_back(a.sha256.empty() ? sha256_hex(std::span(a.data)) : a.sha256);
    }
    std::sort(attachment_keys.begin(), attachment_keys.end());
    std::string attachments;
    for (const std::string& key : attachment_keys) {
        if (!attachments.empty()) attachments += ' ';
        attachments += key;
    }
    return fmt::format(
        "from: {}\nto: {}\ncc: {}\nbcc: {}\nsubject: {}\ndate: {}\nbody: {}\nattachments: {}\n",
        normalized_address(record.from), address_list(record.to), address_list(record.cc),
        address_list(record.bcc), collapse_whitespace(record.subject), normalized_date(record.date),
        collapse_whitespace(content_of(record)), attachments);
}

std::string message_dedupe_key(const ItemRecord& record) {
    return sha256_hex(message_key_text(record));
}

void annotate_records(const WorkItem& work, std::vector<ItemRecord>& records) {
    // A file read into several documents keys each by the same bytes; the
    // file is hashed once.
    std::optional<FileKey> file_key;
    for (ItemRecord& record : records) {
        // Each attachment is hashed once, for this key and for the key of
        // the document it becomes.
        for (RawAttachment& a : record.raw_attachments) {
            if (a.sha256.empty()) a.sha256 = sha256_hex(std::span(a.data));
        }
        if (is_document(record)) {
            // An attachment's bytes were hashed while they were in memory.
            if (!file_key && !work.content_sha256.empty()) {
                file_key = FileKey{work.content_sha256, std::nullopt};
            }
            if (!file_key) file_key = file_dedupe_key(work.path);
            record.dedupe_key = file_key->key;
            if (file_key->note) record.notes.push_back(*file_key->note);
        } else {
            record.dedupe_key = message_dedupe_key(record);
        }
        const bool html = is_blank(record.body);
        const LanguageGuess guess = identify_language(content_of(record), html);
        record.language = guess.code;
        record.language_confidence = guess.confidence;
    }
}

}  // namespace corvel
