/*
 * Builds an item's ItemDocument and writes its output folder: attachments under disk-safe,
 * numbered names, then item.json. Every text taken from the record passes through repaired, so
 * invalid UTF-8 is decoded lossily before it reaches the JSON. write_item_files creates the
 * folders, writes the attachments, builds the document from the final names, runs the caller's
 * finish hook and serializes. stamp_lineage fills the lineage fields of a document. Two helpers
 * patch and check the duplicate_of field in serialized item.json text by plain string search,
 * relying on the layout item_json produces.
 */
#include "output/item_document.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "base/digest.h"
#include "base/encoding.h"
#include "base/paths.h"
#include "base/posix_file.h"
#include "base/unicode.h"
#include "output/chunking.h"

namespace corvel {

namespace {

// Characters kept before the name is fitted into 240 bytes.
constexpr std::size_t kMaxNameChars = 100;

// Valid text is returned unchanged; anything else goes through decode_utf8_lossy.
std::string repaired(std::string_view text) {
    if (is_valid_utf8(as_bytes(text))) return std::string(text);
    return decode_utf8_lossy(as_bytes(text));
}

// Element by element, keeping order and count.
std::vector<std::string> repaired(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& s : list) out.push_back(repaired(s));
    return out;
}

// One name per address, so the n-th name is the n-th address's.
std::vector<std::string> aligned_names(const std::vector<std::string>& names,
                                       std::size_t addresses) {
    // Missing names become empty strings and extras are dropped: 3 addresses with names ["Ann"]
    // give ["Ann", "", ""].
    std::vector<std::string> out = repaired(names);
    out.resize(addresses);
    return out;
}

// The name as sent, kept when making it safe for disk changed it.
std::string original_name(std::string_view raw, std::string_view filename) {
    // Empty when the repaired sent name equals the disk name, so only changed names are recorded.
    std::string name = repaired(raw);
    return name == filename ? std::string() : name;
}

// all_day is copied as is; the listed string fields are repaired.
CalendarInfo repaired(const CalendarInfo& c) {
    CalendarInfo out;
    out.start = repaired(c.start);
    out.end = repaired(c.end);
    out.location = repaired(c.location);
    out.organizer = repaired(c.organizer);
    out.attendees = repaired(c.attendees);
    out.recurrence = repaired(c.recurrence);
    out.timezone = repaired(c.timezone);
    out.busy_status = repaired(c.busy_status);
    out.categories = repaired(c.categories);
    out.meeting_url = repaired(c.meeting_url);
    out.all_day = c.all_day;
    return out;
}

// A name of only "." or ".." would address the folder itself or its parent;
// each dot becomes '_' so the name stays an ordinary entry of its folder.
std::string without_dot_names(std::string name) {
    if (name == "." || name == "..") name.assign(name.size(), '_');
    return name;
}

// Order matters: sanitize, cut to 100 characters, fit into 240 bytes, then replace a bare "." or
// "..".
std::string on_disk_name(std::string_view raw) {
    // Room is left for the counter a taken name gets; a hundred characters
    // of another script can be more bytes than a name may hold.
    return without_dot_names(
        fit_file_name(truncate_chars(sanitize_path_component(raw), kMaxNameChars), 240));
}

// lstat, so a dangling symlink still counts as taken; any lstat failure, permission errors
// included, reads as free.
bool something_exists(const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Never returns an empty name: an empty safe_name result becomes "file".
std::string sanitize_path_component(std::string_view text) {
    std::string safe = safe_name(text);
    return safe.empty() ? "file" : safe;
}

bool MailHeaders::has_names() const {
    return !from_name.empty() || !to_names.empty() || !cc_names.empty() || !bcc_names.empty();
}

// Zero-padded to four digits: 7 gives "item_0007", while 12345 keeps all five digits.
std::string item_folder_name(std::uint64_t ordinal) { return fmt::format("item_{:04}", ordinal); }

ItemDocument build_item_document(const ItemRecord& record,
                                 std::vector<AttachmentInfo> attachments) {
    ItemDocument doc;
    // The plain body is preferred; the HTML body is used only when the plain body is blank.
    doc.content = repaired(is_blank(record.body) ? record.body_html : record.body);
    ItemMetadata& m = doc.metadata;
    m.item_type = repaired(record.item_type);
    m.headers.from = repaired(record.from);
    m.headers.to = repaired(record.to);
    m.headers.cc = repaired(record.cc);
    m.headers.bcc = repaired(record.bcc);
    m.headers.subject = repaired(record.subject);
    m.headers.date = repaired(record.date);
    m.headers.message_id = repaired(record.message_id);
    m.headers.in_reply_to = repaired(record.in_reply_to);
    m.headers.references = repaired(record.references);
    m.headers.from_name = repaired(record.from_name);
    // Aligned to the address counts so names pair with addresses by index.
    m.headers.to_names = aligned_names(record.to_names, record.to.size());
    m.headers.cc_names = aligned_names(record.cc_names, record.cc.size());
    m.headers.bcc_names = aligned_names(record.bcc_names, record.bcc.size());
    // Names that are all empty name nobody: the headers stay as they were.
    auto named = [](const std::vector<std::string>& names) {
        return std::any_of(names.begin(), names.end(), [](const auto& n) { return !n.empty(); });
    };
    // All-empty name lists are cleared so the metadata carries no lists of blank names.
    if (m.headers.from_name.empty() && !named(m.headers.to_names) && !named(m.headers.cc_names) &&
        !named(m.headers.bcc_names)) {
        m.headers.to_names.clear();
        m.headers.cc_names.clear();
        m.headers.bcc_names.clear();
    }
    if (record.calendar) m.calendar = repaired(*record.calendar);
    // Cut from the repaired content, so chunks are valid UTF-8.
    m.chunks = chunk_content(doc.content, m.item_type);
    // A cache hit counts as OCR applied as well.
    m.ocr_applied = std::any_of(record.notes.begin(), record.notes.end(), [](const Note& note) {
        return note.kind == NoteKind::ocr_applied || note.kind == NoteKind::ocr_cache_hit;
    });
    m.document_md5 = md5_hex(doc.content);
    // Optional fields stay unset when the record has none; the confidence is stored only together
    // with a language.
    if (!record.dedupe_key.empty()) m.dedupe_key = record.dedupe_key;
    if (!record.language.empty()) {
        m.language = record.language;
        m.language_confidence = record.language_confidence;
    }
    doc.source.file_path = repaired(record.file_path);
    doc.source.folder_path = repaired(record.folder_path);
    // Attachment fields are repaired too, since they are serialized with the rest.
    for (auto& a : attachments) {
        a.filename = repaired(a.filename);
        a.content_type = repaired(a.content_type);
        a.path = repaired(a.path);
        a.original_filename = repaired(a.original_filename);
    }
    doc.attachments = std::move(attachments);
    doc.parent_id = repaired(record.parent_id);
    doc.thread_id = repaired(record.thread_id);
    return doc;
}

// For items whose attachments are not written: path is empty, and names are only sanitized,
// without the length limits or numbering of on_disk_name.
std::vector<AttachmentInfo> attachment_infos_without_output(const ItemRecord& record) {
    std::vector<AttachmentInfo> infos;
    infos.reserve(record.raw_attachments.size());
    for (const auto& raw : record.raw_attachments) {
        std::string filename = sanitize_path_component(raw.name);
        std::string original = original_name(raw.name, filename);
        infos.push_back(AttachmentInfo{std::move(filename), raw.data.size(), raw.content_type, "",
                                       std::move(original)});
    }
    return infos;
}

// Always stamps schema_version 2.
void stamp_lineage(ItemDocument& doc, std::string lineage_id, std::string lineage_root_id,
                   std::vector<std::string> lineage_path, std::string container_parent_id,
                   std::string relationship_type, std::optional<std::string> family_id) {
    ItemMetadata& m = doc.metadata;
    m.family_id = std::move(family_id);
    m.schema_version = 2;
    m.lineage_id = std::move(lineage_id);
    m.lineage_root_id = std::move(lineage_root_id);
    // Depth is computed before lineage_path is moved away: a path [a, b, c] gives depth 2, and
    // both one-element and empty paths give 0.
    m.depth = lineage_path.empty() ? 0 : static_cast<std::uint32_t>(lineage_path.size() - 1);
    m.lineage_path = std::move(lineage_path);
    m.container_parent_id = std::move(container_parent_id);
    m.relationship_type = std::move(relationship_type);
}

std::filesystem::path item_directory(const std::filesystem::path& output_dir,
                                     const ItemRecord& record, std::uint64_t ordinal) {
    // The folder path is split on both '/' and '\', blank pieces are skipped and each remaining
    // piece goes through on_disk_name: "Inbox//Projects\Old" with ordinal 3 nests Inbox, Projects
    // and Old before item_0003.
    std::filesystem::path item_dir = output_dir;
    if (!is_blank(record.folder_path)) {
        std::string_view rest = record.folder_path;
        while (true) {
            std::size_t cut = rest.find_first_of("/\\");
            std::string_view piece = rest.substr(0, cut);
            if (!is_blank(piece)) item_dir /= on_disk_name(piece);
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
    }
    item_dir /= item_folder_name(ordinal);
    return item_dir;
}

// Returns nullopt when the key is missing or appears twice, duplicate_of already exists, the key's
// value or master is not lowercase hex, or the key is not on a line of its own indented only by
// spaces.
std::optional<std::string> item_json_with_duplicate_of(std::string_view text,
                                                       std::string_view master) {
    // A key is the only place a quote follows a name directly: inside a
    // string every quote is escaped.
    constexpr std::string_view kKey = "\"dedupe_key\": \"";
    const std::size_t at = text.find(kKey);
    if (at == std::string_view::npos || text.find(kKey, at + 1) != std::string_view::npos ||
        text.find("\"duplicate_of\": ") != std::string_view::npos) {
        return std::nullopt;
    }
    const auto is_hex = [](std::string_view digits) {
        return !digits.empty() &&
               digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    };
    const std::size_t value = at + kKey.size();
    const std::size_t value_end = text.find('"', value);
    // The key must follow a newline, so it can never sit on the first line.
    const std::size_t line = text.rfind('\n', at);
    if (value_end == std::string_view::npos || line == std::string_view::npos ||
        !is_hex(text.substr(value, value_end - value)) || !is_hex(master)) {
        return std::nullopt;
    }
    // The new field reuses the key's indent so the output keeps item_json's layout.
    const std::string_view indent = text.substr(line + 1, at - line - 1);
    if (indent.find_first_not_of(' ') != std::string_view::npos) return std::nullopt;
    // The field item_json writes right after the key, at the key's indent.
    std::string out;
    out.reserve(text.size() + indent.size() + master.size() + 20);
    // With a line ending "dedupe_key": "ab12" and master cd34, the line becomes "...ab12",
    // followed by a new line "duplicate_of": "cd34" at the same indent, and the original rest of
    // the text follows unchanged.
    out.append(text.substr(0, value_end + 1));
    out.append(",\n");
    out.append(indent);
    out.append("\"duplicate_of\": \"");
    out.append(master);
    out.push_back('"');
    out.append(text.substr(value_end + 1));
    return out;
}

// True only when the field appears exactly once and its value is master followed by the closing
// quote: master "cd" against a value beginning "cd34" fails because '3' follows.
bool item_json_marks_duplicate_of(std::string_view text, std::string_view master) {
    // As above: a quote right after a name is a key's, never a string's.
    constexpr std::string_view kField = "\"duplicate_of\": \"";
    const std::size_t at = text.find(kField);
    if (at == std::string_view::npos || master.empty() ||
        text.find(kField, at + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view value = text.substr(at + kField.size());
    return value.size() > master.size() && value.substr(0, master.size()) == master &&
           value[master.size()] == '"';
}

// Steps run in order: item folder, attachments folder, each attachment file, the document, finish,
// then item.json. A failure returns at once, leaving whatever was already written.
Result<ItemDocument> write_item_files(const std::filesystem::path& output_dir,
                                      const ItemRecord& record, std::uint64_t ordinal,
                                      const std::function<void(ItemDocument&)>& finish) {
    const std::filesystem::path item_dir = item_directory(output_dir, record, ordinal);

    if (auto made = make_directories(item_dir); !made) {
        return made.failure_with_prefix("create dir error: ");
    }

    std::vector<AttachmentInfo> infos;
    if (!record.raw_attachments.empty()) {
        const std::filesystem::path att_dir = item_dir / "attachments";
        if (auto made = make_directories(att_dir); !made) {
            return made.failure_with_prefix("attachments dir error: ");
        }
        infos.reserve(record.raw_attachments.size());
        for (const auto& raw : record.raw_attachments) {
            const std::string name = on_disk_name(raw.name);
            std::string final_name = name;
            // Numbered names are tried from 1 upward until no entry of that name exists, so an
            // earlier attachment with the same name is never overwritten.
            for (std::uint64_t k = 1; something_exists(att_dir / final_name); ++k) {
                final_name = numbered_name(name, k);
            }
            const std::filesystem::path target = att_dir / final_name;
            const std::string_view bytes(reinterpret_cast<const char*>(raw.data.data()),
                                         raw.data.size());
            if (auto written = write_new_file(target, bytes); !written) {
                return written.failure_with_prefix("attachment write error: ");
            }
            // Names on disk are sanitised ASCII, so the relative path is
            // valid UTF-8 as it stands.
            std::string rel = (std::filesystem::path("attachments") / final_name).string();
            // The info records the final disk name and, when sanitizing changed it, the name as
            // sent.
            infos.push_back(AttachmentInfo{final_name, raw.data.size(), raw.content_type,
                                           std::move(rel), original_name(raw.name, final_name)});
        }
    }

    // Built only after the attachments are written, so the document lists their final names and
    // paths.
    ItemDocument doc = build_item_document(record, std::move(infos));
    // The optional hook can change the document before it is serialized, and the returned document
    // includes those changes.
    if (finish) finish(doc);

    const std::filesystem::path json_path = item_dir / "item.json";
    std::string text;
    try {
        text = item_json(doc);
    } catch (const std::exception& e) {  // only allocation can fail here
        return make_error(fmt::format("item.json serialize error: {}", e.what()));
    }
    // A write that fails takes the file away again: a full disk leaves no
    // truncated item.json behind.
    bool write_failed = false;
    // write_failed tells a failed write from a failed create in the message; the original error
    // kind is kept.
    if (auto written = write_new_file(json_path, text, &write_failed); !written) {
        return Error{written.error_kind(),
                     fmt::format("item.json {} error: {}", write_failed ? "write" : "create",
                                 written.error())};
    }
    return doc;
}

}  // namespace corvel
