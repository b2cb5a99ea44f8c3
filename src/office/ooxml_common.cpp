#include "office/ooxml_common.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <unordered_set>

#include "base/cfb.h"
#include "base/unicode.h"
#include "base/xml_pull.h"

namespace corvel::office::ooxml {

namespace {

PartOutcome parse_part(ZipEntryRead& entry, const PartParser& parse) {
    if (entry.status == ZipEntryRead::Status::open_failed) {
        return {PartOutcome::Kind::open_failed, std::move(entry.reason)};
    }
    if (!entry.ok()) {
        return {entry.encrypted ? PartOutcome::Kind::encrypted : PartOutcome::Kind::read_failed,
                std::move(entry.reason)};
    }
    auto text = parse(entry.data);
    if (!text) return {PartOutcome::Kind::parse_failed, text.error()};
    return {PartOutcome::Kind::text, std::move(*text)};
}

}  // namespace

// Appends `part` to `out` with one line feed between non-empty parts; parts
// that are blank add nothing, not even the separator.
void append_block(std::string& out, std::string_view part) {
    if (is_blank(part)) return;
    if (!out.empty()) out.push_back('\n');
    out.append(part);
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

std::vector<std::string> names_matching(const std::vector<std::string>& names,
                                        std::string_view prefix, std::string_view suffix) {
    std::vector<std::string> out;
    for (const auto& n : names) {
        if (n.size() >= prefix.size() + suffix.size() && std::string_view(n).starts_with(prefix) &&
            std::string_view(n).ends_with(suffix)) {
            out.push_back(n);
        }
    }
    return out;
}

// Reads the parts named in `names` (already in output order) and calls
// `emit` with each outcome in that order until it returns false. The parts
// are first read in one pass in archive order, each parsed as soon as it is
// read, so that the output order never forces the ZIP reader to rescan the
// archive; a part that pass did not reach (after a damaged entry) is read
// by name. The outcomes are therefore those of reading each part by name in
// output order, and only one part's bytes are held at a time.
PackagePass read_package_once(ZipReader& zip, const std::vector<std::string>& parsed,
                              const PartParser& parse, const std::vector<std::string>& raw) {
    const std::unordered_set<std::string_view> to_parse(parsed.begin(), parsed.end());
    const std::unordered_set<std::string_view> to_keep(raw.begin(), raw.end());
    PackagePass pass;
    zip.read_entries(
        [&](std::string_view name) { return to_parse.contains(name) || to_keep.contains(name); },
        [&](std::string_view name, ZipEntryRead& entry) {
            // A repeated name keeps its first entry, as reading by name does.
            const std::string key(name);
            if (to_parse.contains(name)) {
                if (!pass.parsed.contains(key)) pass.parsed.emplace(key, parse_part(entry, parse));
            } else if (entry.ok() && !pass.raw.contains(key)) {
                pass.raw.emplace(key, std::move(entry.data));
            }
            return true;
        });
    return pass;
}

void for_each_part(ZipReader& zip, const std::vector<std::string>& names, const PartParser& parse,
                   const std::function<bool(const PartOutcome&)>& emit, PartOutcomes* prepared) {
    PartOutcomes own;
    if (!prepared) own = read_package_once(zip, names, parse, {}).parsed;
    PartOutcomes& outcomes = prepared ? *prepared : own;
    for (const auto& name : names) {
        auto it = outcomes.find(name);
        if (it == outcomes.end()) {
            ZipEntryRead entry = zip.read_entry(name);
            it = outcomes.emplace(name, parse_part(entry, parse)).first;
        }
        if (!emit(it->second)) return;
    }
}

// Appends the text of every part in `names` to `out`, one block each, or
// gives the first part's error as "<label> open|read|parse error: ...".
Status append_parts(ZipReader& zip, const std::vector<std::string>& names, const PartParser& parse,
                    std::string_view label, BoundedText& out, PartOutcomes* prepared) {
    std::string error;
    ErrorKind kind = ErrorKind::corrupt;
    for_each_part(
        zip, names, parse,
        [&](const PartOutcome& part) {
            switch (part.kind) {
                case PartOutcome::Kind::text:
                    if (is_blank(part.value)) return true;
                    if (!out.empty()) out.push_back('\n');
                    return out.append(part.value);
                case PartOutcome::Kind::open_failed:
                    error = fmt::format("{} open error: {}", label, part.value);
                    break;
                case PartOutcome::Kind::read_failed:
                    error = fmt::format("{} read error: {}", label, part.value);
                    break;
                case PartOutcome::Kind::encrypted:
                    error = fmt::format("{} encrypted: password required", label);
                    kind = ErrorKind::encrypted;
                    break;
                case PartOutcome::Kind::parse_failed:
                    error = fmt::format("{} parse error: {}", label, part.value);
                    break;
            }
            return false;
        },
        prepared);
    if (!error.empty()) return make_error(kind, std::move(error));
    return {};
}

// The text of every part in `names`, one block each, or the first part's
// error as "<label> open|read|parse error: ...".
Result<std::string> join_parts(ZipReader& zip, const std::vector<std::string>& names,
                               const PartParser& parse, std::string_view label,
                               PartOutcomes* prepared) {
    BoundedText out(UINT64_MAX);
    if (auto st = append_parts(zip, names, parse, label, out, prepared); !st) return st.failure();
    return trimmed(out.view());
}

// A password-protected OOXML file is not a ZIP package but a compound file
// holding the encrypted package beside its key description. Told apart here
// so that the user reads "encrypted" rather than a ZIP error.
std::optional<Error> encrypted_package(const std::filesystem::path& path, std::string_view label) {
    static constexpr unsigned char kCfbMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::ifstream in(path, std::ios::binary);
    char head[8] = {};
    if (!in.read(head, sizeof head) || std::memcmp(head, kCfbMagic, sizeof head) != 0) {
        return std::nullopt;
    }
    auto file = CompoundFile::open(path);
    if (!file) return std::nullopt;
    for (const CfbEntry& e : file->entries()) {
        if (e.is_stream && e.name == "EncryptedPackage") {
            return make_error(ErrorKind::encrypted,
                              fmt::format("{} encrypted: password required", label));
        }
    }
    return std::nullopt;
}

std::unordered_map<std::string, ZipEntryRead> read_named_parts(
    ZipReader& zip, const std::vector<std::string>& names,
    const std::vector<std::string>& entries) {
    // Looking for a part the archive does not hold would cost a scan of it.
    const std::unordered_set<std::string_view> listed(entries.begin(), entries.end());
    std::unordered_set<std::string_view> wanted;
    for (const std::string& name : names) {
        if (listed.contains(name)) wanted.insert(name);
    }
    std::unordered_map<std::string, ZipEntryRead> parts;
    if (wanted.empty()) return parts;
    zip.read_entries([&](std::string_view name) { return wanted.contains(name); },
                     [&](std::string_view name, ZipEntryRead& entry) {
                         parts.try_emplace(std::string(name), std::move(entry));
                         return true;
                     });
    for (std::string_view name : wanted) {
        if (!parts.contains(std::string(name))) parts.emplace(name, zip.read_entry(name));
    }
    return parts;
}

std::string resolve_target(std::string_view part, std::string_view target) {
    std::vector<std::string_view> segments;
    auto push_path = [&](std::string_view path) {
        while (!path.empty()) {
            const std::size_t slash = path.find('/');
            const std::string_view seg = path.substr(0, slash);
            if (seg == "..") {
                if (!segments.empty()) segments.pop_back();
            } else if (!seg.empty() && seg != ".") {
                segments.push_back(seg);
            }
            if (slash == std::string_view::npos) break;
            path.remove_prefix(slash + 1);
        }
    };
    if (!target.starts_with('/')) {
        const std::size_t slash = part.rfind('/');
        if (slash != std::string_view::npos) push_path(part.substr(0, slash));
    }
    push_path(target);
    std::string out;
    for (std::string_view seg : segments) {
        if (!out.empty()) out.push_back('/');
        out.append(seg);
    }
    return out;
}

std::string relationships_part(std::string_view part) {
    const std::size_t slash = part.rfind('/');
    if (slash == std::string_view::npos) return fmt::format("_rels/{}.rels", part);
    return fmt::format("{}_rels/{}.rels", part.substr(0, slash + 1), part.substr(slash + 1));
}

std::unordered_map<std::string, Relationship> parse_relationships(std::string_view part,
                                                                  std::string_view xml) {
    std::unordered_map<std::string, Relationship> out;
    XmlPullReader reader(xml);
    for (XmlEvent ev = reader.next();
         ev.kind != XmlEventKind::eof && ev.kind != XmlEventKind::error; ev = reader.next()) {
        if ((ev.kind != XmlEventKind::start && ev.kind != XmlEventKind::empty) ||
            local_name(ev.name) != "Relationship") {
            continue;
        }
        std::string_view id, target, type, mode;
        if (!find_xml_attribute(ev.attrs, "Id", id) ||
            !find_xml_attribute(ev.attrs, "Target", target)) {
            continue;
        }
        if (find_xml_attribute(ev.attrs, "TargetMode", mode) && mode == "External") continue;
        std::string target_text;
        if (!unescape_xml_text(target, target_text)) continue;
        find_xml_attribute(ev.attrs, "Type", type);
        const std::size_t last = type.rfind('/');
        out.emplace(
            std::string(id),
            Relationship{std::string(last == std::string_view::npos ? type : type.substr(last + 1)),
                         resolve_target(part, target_text)});
    }
    return out;
}

std::unordered_map<std::string, Relationship> part_relationships(ZipReader& zip,
                                                                 std::string_view part) {
    ZipEntryRead rels = zip.read_entry(relationships_part(part));
    if (!rels.ok()) return {};
    return parse_relationships(part, rels.data);
}

std::vector<std::string> ordered_targets(
    std::string_view xml, std::string_view element,
    const std::unordered_map<std::string, Relationship>& relationships) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    XmlPullReader reader(xml);
    for (XmlEvent ev = reader.next();
         ev.kind != XmlEventKind::eof && ev.kind != XmlEventKind::error; ev = reader.next()) {
        if ((ev.kind != XmlEventKind::start && ev.kind != XmlEventKind::empty) ||
            local_name(ev.name) != element) {
            continue;
        }
        // The relationship id is the prefixed id (r:id); a plain id beside
        // it (sldId's id="256") is the element's own number.
        std::string_view attrs = ev.attrs;
        std::string_view id;
        for (std::size_t at = attrs.find(":id="); at != std::string_view::npos;
             at = attrs.find(":id=", at + 1)) {
            const std::size_t open = at + 4;
            if (open >= attrs.size() || (attrs[open] != '"' && attrs[open] != '\'')) continue;
            const std::size_t close = attrs.find(attrs[open], open + 1);
            if (close == std::string_view::npos) break;
            id = attrs.substr(open + 1, close - open - 1);
            break;
        }
        const auto it = relationships.find(std::string(id));
        if (it == relationships.end()) continue;
        if (seen.insert(it->second.target).second) out.push_back(it->second.target);
    }
    return out;
}

std::vector<std::string> in_listed_order(const std::vector<std::string>& names,
                                         const std::vector<std::string>& order) {
    const std::unordered_set<std::string> present(names.begin(), names.end());
    std::vector<std::string> out;
    std::unordered_set<std::string> taken;
    for (const std::string& n : order) {
        if (present.contains(n) && taken.insert(n).second) out.push_back(n);
    }
    for (const std::string& n : names) {
        if (!taken.contains(n)) out.push_back(n);
    }
    return out;
}

}  // namespace corvel::office::ooxml
