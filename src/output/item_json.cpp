// item.json as text: the document written in one pretty-printed piece, and
// read back (duplicates are decided from what earlier items wrote).
#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "output/item_document.h"
#include "output/json_text.h"

namespace corvel {

namespace {

// Two-space pretty printer with the usual layout: one member per line,
// empty containers as [] or {}.
class PrettyJson {
public:
    // `out_` takes the raw text and `sink_` wraps the same string for the escaping writers.
    // `has_members_` starts empty, so the root object opens with no comma or newline before it.
    explicit PrettyJson(std::string& out) : out_(out), sink_{out} {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // Only valid inside an open object, since `next_member` reads `has_members_.back()`.
    // `after_key_` makes the value that follows stay on the key's line instead of starting a new
    // member.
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
    // The indent is two spaces per open container, so a member of metadata.headers (three levels
    // deep) gets six spaces.
    void newline_indent() {
        out_.push_back('\n');
        out_.append(2 * has_members_.size(), ' ');
    }
    // A comma goes before every member but the first of its container, then the member starts on a
    // fresh, indented line.
    void next_member() {
        if (has_members_.back()) out_.push_back(',');
        has_members_.back() = true;
        newline_indent();
    }
    // Inside an array a value starts a new element; after a key it follows
    // on the same line.
    void value_start() {
        // Clearing the flag here means only the one value right after a key skips the new-line
        // step. Later array elements each get their own line.
        if (after_key_) {
            after_key_ = false;
        } else if (!has_members_.empty()) {
            next_member();
        }
    }
    // `value_start` runs first, so an object inside the attachments array gets its own comma and
    // line like any other element. The pushed false marks the new container as empty.
    void open(char bracket) {
        value_start();
        out_.push_back(bracket);
        has_members_.push_back(false);
    }
    // The level is popped before indenting, so a closing bracket lines up with its parent. For
    // example, ["a"] under a root key gives "[\n    \"a\"\n  ]". A container with no members
    // closes right after it opens, as [] or {}.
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

// Every calendar field is written even when empty, because `parse_item_json` reads each of them as
// required once a calendar is present.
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

// Required members come out in a fixed order; the optional ones are left out while unset.
// `parse_item_json` reads an absent optional back as unset or empty, so writing and reading agree.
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
    // The four name fields are written together or not at all; the reader accepts each of them as
    // missing.
    if (h.has_names()) {
        j.field("from_name", h.from_name);
        j.field("to_names", h.to_names);
        j.field("cc_names", h.cc_names);
        j.field("bcc_names", h.bcc_names);
    }
    j.end_object();
    if (m.calendar) {
        j.key("calendar");
        write_calendar(j, *m.calendar);
    }
    // Chunks are left out when empty, and the reader takes an absent list as empty.
    if (!m.chunks.empty()) j.field("chunks", m.chunks);
    j.key("ocr_applied");
    j.boolean(m.ocr_applied);
    j.field("document_md5", m.document_md5);
    if (m.dedupe_key) j.field("dedupe_key", *m.dedupe_key);
    if (m.duplicate_of) j.field("duplicate_of", *m.duplicate_of);
    if (m.language) j.field("language", *m.language);
    if (m.language_confidence) {
        j.key("language_confidence");
        // Written as a bare number, not a string, already rounded to hundredths.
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

std::string confidence_text(double confidence) {
    return fmt::format("{}", std::round(confidence * 100) / 100);
}

std::string item_json(const ItemDocument& doc) {
    std::string out;
    // The summed chunk sizes plus content size approximate the output, with 1024 bytes of slack
    // for keys, metadata and indentation. Escaping can still push past this, in which case the
    // string grows as usual.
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
        // Only present when the safe name differs; the reader defaults a missing one to empty.
        if (!a.original_filename.empty()) j.field("original_filename", a.original_filename);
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
    // Sticky: every failed check clears it and nothing sets it back, so the parse checks it once
    // at the end.
    bool ok = true;

    // A missing key returns null without clearing `ok`, leaving the caller to decide whether
    // absence is an error. A non-object holder, such as an attachment entry that is a number,
    // always fails.
    const Json* member(const Json& object, const char* key) {
        if (!object.is_object()) {
            ok = false;
            return nullptr;
        }
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }
    // A required string: missing or of another type clears `ok` and yields empty.
    std::string text(const Json& object, const char* key) {
        const Json* v = member(object, key);
        if (v && v->is_string()) return v->get<std::string>();
        ok = false;
        return {};
    }
    // Absence is allowed; a present value of another type is not.
    std::optional<std::string> optional_text(const Json& object, const char* key) {
        const Json* v = member(object, key);
        if (!v) return std::nullopt;
        if (v->is_string()) return v->get<std::string>();
        ok = false;
        return std::nullopt;
    }
    // A missing list counts as an error unless `optional` is set. The first non-string element
    // fails the whole read, and the partial list returned is not used, since `ok` is already
    // false.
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
    // Accepts any JSON number, then converts it to T.
    template <class T>
    std::optional<T> optional_number(const Json& object, const char* key) {
        const Json* v = member(object, key);
        if (!v) return std::nullopt;
        if (v->is_number()) return v->get<T>();
        ok = false;
        return std::nullopt;
    }
    // A required boolean; missing or of another type reads as false and clears `ok`.
    bool flag(const Json& object, const char* key) {
        const Json* v = member(object, key);
        if (v && v->is_boolean()) return v->get<bool>();
        ok = false;
        return false;
    }
};

}  // namespace

Result<ItemDocument> parse_item_json(std::string_view text) {
    // With exceptions off, malformed text comes back as a discarded value instead of throwing.
    const Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded() || !root.is_object()) return make_error("item.json is not JSON");
    JsonReader r;
    ItemDocument doc;
    doc.content = r.text(root, "content");
    // These parts are dereferenced below, so they are checked at once and reported with their own
    // error. A non-object metadata also ends here, because `member` then returns null for headers.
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
    h.from_name = r.optional_text(*headers, "from_name").value_or("");
    h.to_names = r.texts(*headers, "to_names", true);
    h.cc_names = r.texts(*headers, "cc_names", true);
    h.bcc_names = r.texts(*headers, "bcc_names", true);
    // The calendar is optional as a whole, but once present every field in it is required.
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
    // Each entry must be an object; otherwise every `member` lookup in it clears `ok`. Size is
    // read as optional and falls back to 0, though `item_json` always writes it.
    for (const Json& a : *attachments) {
        AttachmentInfo info;
        info.filename = r.text(a, "filename");
        info.size = r.optional_number<std::uint64_t>(a, "size").value_or(0);
        info.content_type = r.text(a, "content_type");
        info.path = r.text(a, "path");
        info.original_filename = r.optional_text(a, "original_filename").value_or("");
        doc.attachments.push_back(std::move(info));
    }
    doc.parent_id = r.text(root, "parent_id");
    doc.thread_id = r.text(root, "thread_id");
    // Type errors from every field are gathered and reported once; the partly filled document is
    // dropped.
    if (!r.ok) return make_error("item.json holds a field of the wrong type");
    return doc;
}

}  // namespace corvel
