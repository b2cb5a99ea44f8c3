#include "output/item_document.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "base/digest.h"
#include "base/encoding.h"
#include "base/paths.h"
#include "base/posix_file.h"
#include "base/unicode.h"
#include "output/chunking.h"
#include "output/json_text.h"

namespace corvel {

namespace {

constexpr std::size_t kMaxNameChars = 100;

std::string repaired(std::string_view text) {
    if (is_valid_utf8(as_bytes(text))) return std::string(text);
    return decode_utf8_lossy(as_bytes(text));
}

std::vector<std::string> repaired(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& s : list) out.push_back(repaired(s));
    return out;
}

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

std::string on_disk_name(std::string_view raw) {
    // Room is left for the counter a taken name gets; a hundred characters
    // of another script can be more bytes than a name may hold.
    return without_dot_names(
        fit_file_name(truncate_chars(sanitize_path_component(raw), kMaxNameChars), 240));
}

bool something_exists(const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Two-space pretty printer with the usual layout: one member per line,
// empty containers as [] or {}.
class PrettyJson {
public:
    explicit PrettyJson(std::string& out) : out_(out), sink_{out} {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    void key(std::string_view name) {
        next_member();
        json::write_string(sink_, name);
        out_.append(": ");
        after_key_ = true;
    }
    void string(std::string_view text) {
        value_start();
        json::write_string(sink_, text);
    }
    void uint(std::uint64_t value) {
        value_start();
        json::write_uint(sink_, value);
    }
    // A number already written as JSON.
    void raw(std::string_view number) {
        value_start();
        out_.append(number);
    }
    void boolean(bool value) {
        value_start();
        out_.append(value ? "true" : "false");
    }
    void strings(const std::vector<std::string>& list) {
        begin_array();
        for (const auto& s : list) string(s);
        end_array();
    }

    void field(std::string_view name, std::string_view text) {
        key(name);
        string(text);
    }
    void field(std::string_view name, const std::vector<std::string>& list) {
        key(name);
        strings(list);
    }

private:
    void newline_indent() {
        out_.push_back('\n');
        out_.append(2 * has_members_.size(), ' ');
    }
    void next_member() {
        if (has_members_.back()) out_.push_back(',');
        has_members_.back() = true;
        newline_indent();
    }
    // Inside an array a value starts a new element; after a key it follows
    // on the same line.
    void value_start() {
        if (after_key_) {
            after_key_ = false;
        } else if (!has_members_.empty()) {
            next_member();
        }
    }
    void open(char bracket) {
        value_start();
        out_.push_back(bracket);
        has_members_.push_back(false);
    }
    void close(char bracket) {
        bool had = has_members_.back();
        has_members_.pop_back();
        if (had) newline_indent();
        out_.push_back(bracket);
    }

    std::string& out_;
    json::StringSink sink_;
    std::vector<bool> has_members_;
    bool after_key_ = false;
};

void write_calendar(PrettyJson& j, const CalendarInfo& c) {
    j.begin_object();
    j.field("start", c.start);
    j.field("end", c.end);
    j.field("location", c.location);
    j.field("organizer", c.organizer);
    j.field("attendees", c.attendees);
    j.field("recurrence", c.recurrence);
    j.field("timezone", c.timezone);
    j.key("all_day");
    j.boolean(c.all_day);
    j.field("busy_status", c.busy_status);
    j.field("categories", c.categories);
    j.field("meeting_url", c.meeting_url);
    j.end_object();
}

void write_metadata(PrettyJson& j, const ItemMetadata& m) {
    j.begin_object();
    j.field("item_type", m.item_type);
    j.key("headers");
    j.begin_object();
    const MailHeaders& h = m.headers;
    j.field("from", h.from);
    j.field("to", h.to);
    j.field("cc", h.cc);
    j.field("bcc", h.bcc);
    j.field("subject", h.subject);
    j.field("date", h.date);
    j.field("message_id", h.message_id);
    j.field("in_reply_to", h.in_reply_to);
    j.field("references", h.references);
    j.end_object();
    if (m.calendar) {
        j.key("calendar");
        write_calendar(j, *m.calendar);
    }
    if (!m.chunks.empty()) j.field("chunks", m.chunks);
    j.key("ocr_applied");
    j.boolean(m.ocr_applied);
    j.field("document_md5", m.document_md5);
    if (m.dedupe_key) j.field("dedupe_key", *m.dedupe_key);
    if (m.duplicate_of) j.field("duplicate_of", *m.duplicate_of);
    if (m.language) j.field("language", *m.language);
    if (m.language_confidence) {
        j.key("language_confidence");
        j.raw(confidence_text(*m.language_confidence));
    }
    if (m.schema_version) {
        j.key("schema_version");
        j.uint(*m.schema_version);
    }
    if (m.lineage_id) j.field("lineage_id", *m.lineage_id);
    if (m.lineage_root_id) j.field("lineage_root_id", *m.lineage_root_id);
    if (!m.lineage_path.empty()) j.field("lineage_path", m.lineage_path);
    if (m.container_parent_id) j.field("container_parent_id", *m.container_parent_id);
    if (m.relationship_type) j.field("relationship_type", *m.relationship_type);
    if (m.depth) {
        j.key("depth");
        j.uint(*m.depth);
    }
    if (m.family_id) j.field("family_id", *m.family_id);
    j.end_object();
}

}  // namespace

std::string sanitize_path_component(std::string_view text) {
    std::string safe = safe_name(text);
    return safe.empty() ? "file" : safe;
}

std::string confidence_text(double confidence) {
    return fmt::format("{}", std::round(confidence * 100) / 100);
}

std::string item_folder_name(std::uint64_t ordinal) { return fmt::format("item_{:04}", ordinal); }

ItemDocument build_item_document(const ItemRecord& record,
                                 std::vector<AttachmentInfo> attachments) {
    ItemDocument doc;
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
    if (record.calendar) m.calendar = repaired(*record.calendar);
    m.chunks = chunk_content(doc.content, m.item_type);
    for (const auto& note : record.notes) {
        if (note == "ocr_applied" || note == "ocr_cache_hit") {
            m.ocr_applied = true;
            break;
        }
    }
    m.document_md5 = md5_hex(doc.content);
    if (!record.dedupe_key.empty()) m.dedupe_key = record.dedupe_key;
    if (!record.language.empty()) {
        m.language = record.language;
        m.language_confidence = record.language_confidence;
    }
    doc.source.file_path = repaired(record.file_path);
    doc.source.folder_path = repaired(record.folder_path);
    for (auto& a : attachments) {
        a.filename = repaired(a.filename);
        a.content_type = repaired(a.content_type);
        a.path = repaired(a.path);
    }
    doc.attachments = std::move(attachments);
    doc.parent_id = repaired(record.parent_id);
    doc.thread_id = repaired(record.thread_id);
    return doc;
}

std::string item_json(const ItemDocument& doc) {
    std::string out;
    std::size_t chunk_bytes = 0;
    for (const auto& c : doc.metadata.chunks) chunk_bytes += c.size();
    out.reserve(doc.content.size() + chunk_bytes + 1024);
    PrettyJson j(out);
    j.begin_object();
    j.field("content", doc.content);
    j.key("metadata");
    write_metadata(j, doc.metadata);
    j.key("source");
    j.begin_object();
    j.field("file_path", doc.source.file_path);
    j.field("folder_path", doc.source.folder_path);
    j.end_object();
    j.key("attachments");
    j.begin_array();
    for (const auto& a : doc.attachments) {
        j.begin_object();
        j.field("filename", a.filename);
        j.key("size");
        j.uint(a.size);
        j.field("content_type", a.content_type);
        j.field("path", a.path);
        j.end_object();
    }
    j.end_array();
    j.field("parent_id", doc.parent_id);
    j.field("thread_id", doc.thread_id);
    j.end_object();
    return out;
}

namespace {

using Json = nlohmann::json;

// The reading of item.json back: every key it may hold, each of the type
// item_json writes; anything else makes the document unreadable.
class JsonReader {
public:
    bool ok = true;

    const Json* member(const Json& object, const char* key) {
        if (!object.is_object()) {
            ok = false;
            return nullptr;
        }
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }
    std::string text(const Json& object, const char* key) {
        const Json* v = member(object, key);
        if (v && v->is_string()) return v->get<std::string>();
        ok = false;
        return {};
    }
    std::optional<std::string> optional_text(const Json& object, const char* key) {
        const Json* v = member(object, key);
        if (!v) return std::nullopt;
        if (v->is_string()) return v->get<std::string>();
        ok = false;
        return std::nullopt;
    }
    std::vector<std::string> texts(const Json& object, const char* key, bool optional = false) {
        std::vector<std::string> out;
        const Json* v = member(object, key);
        if (!v) {
            ok = ok && optional;
            return out;
        }
        if (!v->is_array()) {
            ok = false;
            return out;
        }
        for (const Json& e : *v) {
            if (!e.is_string()) {
                ok = false;
                return out;
            }
            out.push_back(e.get<std::string>());
        }
        return out;
    }
    template <class T>
    std::optional<T> optional_number(const Json& object, const char* key) {
        const Json* v = member(object, key);
        if (!v) return std::nullopt;
        if (v->is_number()) return v->get<T>();
        ok = false;
        return std::nullopt;
    }
    bool flag(const Json& object, const char* key) {
        const Json* v = member(object, key);
        if (v && v->is_boolean()) return v->get<bool>();
        ok = false;
        return false;
    }
};

}  // namespace

Result<ItemDocument> parse_item_json(std::string_view text) {
    const Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded() || !root.is_object()) return make_error("item.json is not JSON");
    JsonReader r;
    ItemDocument doc;
    doc.content = r.text(root, "content");
    const Json* meta = r.member(root, "metadata");
    const Json* headers = meta ? r.member(*meta, "headers") : nullptr;
    const Json* source = r.member(root, "source");
    const Json* attachments = r.member(root, "attachments");
    if (!meta || !headers || !source || !attachments || !attachments->is_array()) {
        return make_error("item.json lacks a part of the item");
    }
    ItemMetadata& m = doc.metadata;
    m.item_type = r.text(*meta, "item_type");
    MailHeaders& h = m.headers;
    h.from = r.text(*headers, "from");
    h.to = r.texts(*headers, "to");
    h.cc = r.texts(*headers, "cc");
    h.bcc = r.texts(*headers, "bcc");
    h.subject = r.text(*headers, "subject");
    h.date = r.text(*headers, "date");
    h.message_id = r.text(*headers, "message_id");
    h.in_reply_to = r.text(*headers, "in_reply_to");
    h.references = r.texts(*headers, "references");
    if (const Json* c = r.member(*meta, "calendar")) {
        CalendarInfo cal;
        cal.start = r.text(*c, "start");
        cal.end = r.text(*c, "end");
        cal.location = r.text(*c, "location");
        cal.organizer = r.text(*c, "organizer");
        cal.attendees = r.texts(*c, "attendees");
        cal.recurrence = r.text(*c, "recurrence");
        cal.timezone = r.text(*c, "timezone");
        cal.all_day = r.flag(*c, "all_day");
        cal.busy_status = r.text(*c, "busy_status");
        cal.categories = r.texts(*c, "categories");
        cal.meeting_url = r.text(*c, "meeting_url");
        m.calendar = std::move(cal);
    }
    m.chunks = r.texts(*meta, "chunks", true);
    m.ocr_applied = r.flag(*meta, "ocr_applied");
    m.document_md5 = r.text(*meta, "document_md5");
    m.dedupe_key = r.optional_text(*meta, "dedupe_key");
    m.duplicate_of = r.optional_text(*meta, "duplicate_of");
    m.language = r.optional_text(*meta, "language");
    m.language_confidence = r.optional_number<double>(*meta, "language_confidence");
    m.schema_version = r.optional_number<std::uint32_t>(*meta, "schema_version");
    m.lineage_id = r.optional_text(*meta, "lineage_id");
    m.lineage_root_id = r.optional_text(*meta, "lineage_root_id");
    m.lineage_path = r.texts(*meta, "lineage_path", true);
    m.container_parent_id = r.optional_text(*meta, "container_parent_id");
    m.relationship_type = r.optional_text(*meta, "relationship_type");
    m.depth = r.optional_number<std::uint32_t>(*meta, "depth");
    m.family_id = r.optional_text(*meta, "family_id");
    doc.source.file_path = r.text(*source, "file_path");
    doc.source.folder_path = r.text(*source, "folder_path");
    for (const Json& a : *attachments) {
        AttachmentInfo info;
        info.filename = r.text(a, "filename");
        info.size = r.optional_number<std::uint64_t>(a, "size").value_or(0);
        info.content_type = r.text(a, "content_type");
        info.path = r.text(a, "path");
        doc.attachments.push_back(std::move(info));
    }
    doc.parent_id = r.text(root, "parent_id");
    doc.thread_id = r.text(root, "thread_id");
    if (!r.ok) return make_error("item.json holds a field of the wrong type");
    return doc;
}

std::vector<AttachmentInfo> attachment_infos_without_output(const ItemRecord& record) {
    std::vector<AttachmentInfo> infos;
    infos.reserve(record.raw_attachments.size());
    for (const auto& raw : record.raw_attachments) {
        infos.push_back(AttachmentInfo{sanitize_path_component(raw.name), raw.data.size(),
                                       raw.content_type, ""});
    }
    return infos;
}

void stamp_lineage(ItemDocument& doc, std::string lineage_id, std::string lineage_root_id,
                   std::vector<std::string> lineage_path, std::string container_parent_id,
                   std::string relationship_type, std::optional<std::string> family_id) {
    ItemMetadata& m = doc.metadata;
    m.family_id = std::move(family_id);
    m.schema_version = 2;
    m.lineage_id = std::move(lineage_id);
    m.lineage_root_id = std::move(lineage_root_id);
    m.depth = lineage_path.empty() ? 0 : static_cast<std::uint32_t>(lineage_path.size() - 1);
    m.lineage_path = std::move(lineage_path);
    m.container_parent_id = std::move(container_parent_id);
    m.relationship_type = std::move(relationship_type);
}

std::filesystem::path item_directory(const std::filesystem::path& output_dir,
                                     const ItemRecord& record, std::uint64_t ordinal) {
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
    const std::size_t line = text.rfind('\n', at);
    if (value_end == std::string_view::npos || line == std::string_view::npos ||
        !is_hex(text.substr(value, value_end - value)) || !is_hex(master)) {
        return std::nullopt;
    }
    const std::string_view indent = text.substr(line + 1, at - line - 1);
    if (indent.find_first_not_of(' ') != std::string_view::npos) return std::nullopt;
    // The field item_json writes right after the key, at the key's indent.
    std::string out;
    out.reserve(text.size() + indent.size() + master.size() + 20);
    out.append(text.substr(0, value_end + 1));
    out.append(",\n");
    out.append(indent);
    out.append("\"duplicate_of\": \"");
    out.append(master);
    out.push_back('"');
    out.append(text.substr(value_end + 1));
    return out;
}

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
            infos.push_back(
                AttachmentInfo{final_name, raw.data.size(), raw.content_type, std::move(rel)});
        }
    }

    ItemDocument doc = build_item_document(record, std::move(infos));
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
    if (auto written = write_new_file(json_path, text, &write_failed); !written) {
        return Error{written.error_kind(),
                     fmt::format("item.json {} error: {}", write_failed ? "write" : "create",
                                 written.error())};
    }
    return doc;
}

}  // namespace corvel
