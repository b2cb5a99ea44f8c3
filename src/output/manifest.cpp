/*
 * Writes the hierarchy manifest so that each id appears in it once. WrittenIds remembers written
 * ids: lowercase 40-digit hex ids are packed into 20-byte digests in a linear-probing table, and
 * any other text goes into an unordered_set. create starts a fresh file. reopen keeps the whole
 * lines of an earlier prefix, registers their ids again and then appends after them.
 * write_hierarchy_record builds the full line through hierarchy_record_json before writing, and it
 * records the id only after the writer accepted that line.
 */
#include "output/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>

#include "base/unicode.h"
#include "output/json_fields.h"
#include "output/json_text.h"

namespace corvel {

namespace {

// Uppercase digits give -1, so an id such as "AB…" is not packed and is held in others_ as plain
// text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Only the lowercase form packs, so two texts map to one digest only when
// they are equal.
bool pack_lineage_id(std::string_view id, std::array<std::uint8_t, 20>& out) {
    if (id.size() != 40) return false;
    for (std::size_t i = 0; i < 20; ++i) {
        int hi = hex_value(id[2 * i]);
        int lo = hex_value(id[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // Two digits make one byte, high digit first: "0a" gives hi 0 and lo 10, so the byte is
        // 0x0A.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Keys are written in a fixed order; parent_id is written as null when absent, and the three
// optional fields are left out entirely when unset.
template <class Sink>
void write_record(Sink& sink, const HierarchyRecord& r) {
    sink.append("{\"id\":");
    json::write_string(sink, r.id);
    sink.append(",\"root_id\":");
    json::write_string(sink, r.root_id);
    sink.append(",\"parent_id\":");
    if (r.parent_id) {
        json::write_string(sink, *r.parent_id);
    } else {
        sink.append("null");
    }
    sink.append(",\"kind\":");
    json::write_string(sink, r.kind);
    sink.append(",\"name\":");
    json::write_string(sink, r.name);
    sink.append(",\"source_path\":");
    json::write_string(sink, r.source_path);
    sink.append(",\"relationship_type\":");
    json::write_string(sink, r.relationship_type);
    sink.append(",\"depth\":");
    json::write_uint(sink, r.depth);
    sink.append(",\"status\":");
    json::write_string(sink, r.status);
    auto optional = [&sink](std::string_view key, const std::optional<std::string>& value) {
        if (!value) return;
        sink.append(key);
        json::write_string(sink, *value);
    };
    optional(",\"dedupe_key\":", r.dedupe_key);
    optional(",\"family_id\":", r.family_id);
    optional(",\"item_dir\":", r.item_dir);
    sink.append("}");
}

}  // namespace

bool WrittenIds::insert(std::string_view id) {
    Digest digest;
    if (pack_lineage_id(id, digest)) return insert_digest(digest);
    return others_.emplace(id).second;
}

// The first insert finds slots_ empty, since (0+1)*4 > 0, and grows it to 1024 slots. With 1024
// slots, the 769th digest triggers a grow because 769*4 = 3076 > 3072. This means the table always
// has a free slot and the probe loop always ends.
bool WrittenIds::insert_digest(const Digest& digest) {
    // Keep the load at or below 3/4.
    if ((digest_count_ + 1) * 4 > slots_.size() * 3) grow();
    // The digest is SHA-1 output, so its first bytes are already a good hash.
    std::uint64_t h;
    std::memcpy(&h, digest.data(), sizeof h);
    // Capacities start at 1024 and only double, so they are powers of two and the mask gives the
    // slot index.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        if (!used_[i]) {
            slots_[i] = digest;
            used_[i] = true;
            ++digest_count_;
            return true;
        }
        if (slots_[i] == digest) return false;
    }
}

bool WrittenIds::contains(std::string_view id) const {
    Digest digest;
    if (!pack_lineage_id(id, digest)) return others_.count(std::string(id)) != 0;
    // Before the first insert there are no slots, and size()-1 would wrap around to a mask over an
    // empty vector.
    if (slots_.empty()) return false;
    std::uint64_t h;
    std::memcpy(&h, digest.data(), sizeof h);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        if (!used_[i]) return false;
        if (slots_[i] == digest) return true;
    }
}

// digest_count_ is reset because insert_digest counts each digest again as it re-hashes it into
// the doubled table.
void WrittenIds::grow() {
    std::vector<Digest> old_slots = std::move(slots_);
    std::vector<bool> old_used = std::move(used_);
    const std::size_t capacity = old_slots.empty() ? 1024 : old_slots.size() * 2;
    slots_.assign(capacity, Digest{});
    used_.assign(capacity, false);
    digest_count_ = 0;
    for (std::size_t i = 0; i < old_slots.size(); ++i) {
        if (old_used[i]) insert_digest(old_slots[i]);
    }
}

Result<HierarchyManifest> HierarchyManifest::create(const std::filesystem::path& path) {
    auto writer = BufferedWriter::create(path);
    if (!writer.ok()) return writer.failure();
    return HierarchyManifest(std::move(writer).value());
}

Result<HierarchyManifest> HierarchyManifest::reopen(
    const std::filesystem::path& path, std::uint64_t keep,
    const std::function<void(const std::string&)>& each_id) {
    std::string kept;
    if (std::ifstream in{path, std::ios::binary}) {
        // Never more than the file holds, whatever the caller was told.
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        // If the size cannot be read, nothing is kept and the file is rewritten from its start.
        keep = ec ? 0 : std::min<std::uint64_t>(keep, size);
        kept.resize(keep);
        in.read(kept.data(), static_cast<std::streamsize>(keep));
        kept.resize(static_cast<std::size_t>(in.gcount()));
    }
    // Only whole lines count; a torn tail is cut off with the rest.
    keep = kept.rfind('\n') == std::string::npos ? 0 : kept.rfind('\n') + 1;
    kept.resize(keep);
    auto writer = BufferedWriter::reopen(path, keep);
    if (!writer.ok()) return writer.failure();
    HierarchyManifest manifest(std::move(writer).value());
    JsonFields fields{"id"};
    std::size_t start = 0;
    while (start < kept.size()) {
        const std::size_t end = kept.find('\n', start);
        // Every kept line ends in '\n', so find never returns npos here. A line that does not
        // parse or has an empty id stays in the file but is not registered.
        if (fields.read(std::string_view(kept).substr(start, end - start)) && !fields[0].empty()) {
            manifest.written_.insert(fields[0]);
            each_id(fields[0]);
        }
        start = end + 1;
    }
    return manifest;
}

Status HierarchyManifest::write_hierarchy_record(const HierarchyRecord& record) {
    // A duplicate id returns success without touching the file.
    if (written_.contains(record.id)) return {};
    // The whole line is made first and handed over in one piece, and the id
    // counts as written only once the writer took it: a failed record is
    // neither half in the file nor lost for a later attempt.
    std::string line;
    try {
        line = hierarchy_record_json(record);
        line.push_back('\n');
    } catch (const std::exception& e) {
        return make_error(fmt::format("hierarchy record serialize error: {}", e.what()));
    }
    if (Status s = writer_.write(line); !s.ok()) {
        return s.failure_with_prefix("hierarchy record write error: ");
    }
    // Recording the id only after a successful write lets a failed record be written again by a
    // later call.
    written_.insert(record.id);
    return {};
}

// If the subject is only whitespace, for example with item_type "email" and ordinal 3, the name is
// "email_3".
std::string item_node_name(std::string_view subject, std::string_view item_type,
                           std::uint64_t ordinal) {
    std::string_view name = trim_unicode(subject);
    if (!name.empty()) return std::string(name);
    return fmt::format("{}_{}", item_type, ordinal);
}

std::string hierarchy_record_json(const HierarchyRecord& record) {
    std::string out;
    json::StringSink sink{out};
    write_record(sink, record);
    return out;
}

}  // namespace corvel
