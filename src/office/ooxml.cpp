#include "office/ooxml.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/xml_pull.h"
#include "office/zip_reader.h"
#include "base/encoding.h"
#include "base/unicode.h"

namespace corvel::office {

namespace {

// Appends `part` to `out` with one line feed between non-empty parts; parts
// that are blank add nothing, not even the separator.
void append_block(std::string& out, std::string_view part) {
    if (is_blank(part)) return;
    if (!out.empty()) out.push_back('\n');
    out.append(part);
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

// Unsigned decimal with at most one leading '+'; false on anything else,
// including overflow.
template <class T>
bool parse_unsigned(std::string_view s, T& value) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    T v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const T digit = static_cast<T>(c - '0');
        if (v > (std::numeric_limits<T>::max() - digit) / 10) return false;
        v = static_cast<T>(v * 10 + digit);
    }
    value = v;
    return true;
}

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

// What became of one package part: its text, or the step that failed.
struct PartOutcome {
    enum class Kind { text, open_failed, read_failed, parse_failed };
    Kind kind = Kind::text;
    std::string value;  // the text, or the underlying error
};

using PartParser = std::function<Result<std::string>(std::string_view)>;

PartOutcome parse_part(ZipEntryRead& entry, const PartParser& parse) {
    if (entry.status == ZipEntryRead::Status::open_failed) {
        return {PartOutcome::Kind::open_failed, std::move(entry.reason)};
    }
    if (!entry.ok()) return {PartOutcome::Kind::read_failed, std::move(entry.reason)};
    auto text = parse(entry.data);
    if (!text) return {PartOutcome::Kind::parse_failed, text.error()};
    return {PartOutcome::Kind::text, std::move(*text)};
}

// Reads the parts named in `names` (already in output order) and calls
// `emit` with each outcome in that order until it returns false. The parts
// are first read in one pass in archive order, each parsed as soon as it is
// read, so that the output order never forces the ZIP reader to rescan the
// archive; a part that pass did not reach (after a damaged entry) is read
// by name. The outcomes are therefore those of reading each part by name in
// output order, and only one part's bytes are held at a time.
void for_each_part(ZipReader& zip, const std::vector<std::string>& names, const PartParser& parse,
                   const std::function<bool(const PartOutcome&)>& emit) {
    const std::unordered_set<std::string_view> wanted(names.begin(), names.end());
    std::unordered_map<std::string, PartOutcome> outcomes;
    zip.read_entries([&](std::string_view name) { return wanted.contains(name); },
                     [&](std::string_view name, ZipEntryRead& entry) {
                         // A repeated name keeps its first entry, as reading by name does.
                         if (!outcomes.contains(std::string(name))) {
                             outcomes.emplace(std::string(name), parse_part(entry, parse));
                         }
                         return true;
                     });
    for (const auto& name : names) {
        auto it = outcomes.find(name);
        if (it == outcomes.end()) {
            ZipEntryRead entry = zip.read_entry(name);
            it = outcomes.emplace(name, parse_part(entry, parse)).first;
        }
        if (!emit(it->second)) return;
    }
}

// The text of every part in `names`, one block each, or the first part's
// error as "<label> open|read|parse error: ...".
Result<std::string> join_parts(ZipReader& zip, const std::vector<std::string>& names,
                               const PartParser& parse, std::string_view label) {
    std::string out;
    std::string error;
    for_each_part(zip, names, parse, [&](const PartOutcome& part) {
        switch (part.kind) {
            case PartOutcome::Kind::text:
                append_block(out, part.value);
                return true;
            case PartOutcome::Kind::open_failed:
                error = fmt::format("{} open error: {}", label, part.value);
                break;
            case PartOutcome::Kind::read_failed:
                error = fmt::format("{} read error: {}", label, part.value);
                break;
            case PartOutcome::Kind::parse_failed:
                error = fmt::format("{} parse error: {}", label, part.value);
                break;
        }
        return false;
    });
    if (!error.empty()) return make_error(std::move(error));
    return trimmed(out);
}

}  // namespace

// ---------------------------------------------------------------- docx

Result<std::string> docx_document_text(std::string_view xml) {
    XmlPullReader reader(xml);
    std::string out;
    while (true) {
        const XmlEvent ev = reader.next();
        switch (ev.kind) {
            case XmlEventKind::text:
                out.append(ev.text);
                break;
            case XmlEventKind::end:
                if (name_ends_with(ev.name, "p")) out.push_back('\n');
                break;
            case XmlEventKind::error:
                return make_error(reader.error());
            case XmlEventKind::eof:
                return trimmed(out);
            default:
                break;
        }
    }
}

Result<std::string> extract_docx_text(const std::filesystem::path& path) {
    auto zip = ZipReader::open_file(path);
    if (!zip) return make_error(fmt::format("docx open error: {}", zip.error()));
    if (auto st = zip->read_directory(); !st) {
        return make_error(fmt::format("docx zip error: {}", st.error()));
    }
    ZipEntryRead entry = zip->read_entry("word/document.xml");
    if (entry.status == ZipEntryRead::Status::open_failed) {
        return make_error(fmt::format("docx missing document.xml: {}", entry.reason));
    }
    if (!entry.ok()) return make_error(fmt::format("docx read xml error: {}", entry.reason));
    auto text = docx_document_text(entry.data);
    if (!text) return make_error(fmt::format("docx xml parse error: {}", text.error()));
    return text;
}

// ---------------------------------------------------------------- pptx

std::uint32_t pptx_slide_key(std::string_view entry_name) {
    constexpr std::uint32_t kNoNumber = std::numeric_limits<std::uint32_t>::max();
    const std::size_t slash = entry_name.rfind('/');
    const std::string_view base =
        slash == std::string_view::npos ? entry_name : entry_name.substr(slash + 1);
    if (base.size() <= 9 || !base.starts_with("slide") || !base.ends_with(".xml")) return kNoNumber;
    std::uint32_t key = 0;
    if (!parse_unsigned(base.substr(5, base.size() - 9), key)) return kNoNumber;
    return key;
}

void sort_pptx_slide_names(std::vector<std::string>& names) {
    std::vector<std::pair<std::uint32_t, std::string>> keyed;
    keyed.reserve(names.size());
    for (auto& n : names) keyed.emplace_back(pptx_slide_key(n), std::move(n));
    std::stable_sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = std::move(keyed[i].second);
}

Result<std::string> pptx_slide_text(std::string_view xml) {
    XmlPullReader reader(xml);
    std::string out;
    bool in_text = false;
    while (true) {
        const XmlEvent ev = reader.next();
        switch (ev.kind) {
            case XmlEventKind::start:
                if (name_ends_with(ev.name, "t")) in_text = true;
                break;
            case XmlEventKind::end:
                if (name_ends_with(ev.name, "p")) out.push_back('\n');
                if (name_ends_with(ev.name, "t")) in_text = false;
                break;
            case XmlEventKind::text:
                if (in_text) out.append(ev.text);
                break;
            case XmlEventKind::error:
                return make_error(reader.error());
            case XmlEventKind::eof:
                return trimmed(out);
            default:
                break;
        }
    }
}

Result<std::string> extract_pptx_text(const std::filesystem::path& path) {
    auto zip = ZipReader::open_file(path);
    if (!zip) return make_error(fmt::format("pptx open error: {}", zip.error()));
    if (auto st = zip->read_directory(); !st) {
        return make_error(fmt::format("pptx zip error: {}", st.error()));
    }
    auto names = zip->entry_names();
    if (!names) return make_error(fmt::format("pptx slide list error: {}", names.error()));
    std::vector<std::string> slides = names_matching(*names, "ppt/slides/slide", ".xml");
    sort_pptx_slide_names(slides);

    return join_parts(*zip, slides, pptx_slide_text, "pptx slide");
}

// ---------------------------------------------------------------- xlsx

std::vector<std::string> xlsx_shared_strings(std::string_view xml) {
    XmlPullReader reader(xml);
    std::vector<std::string> table;
    std::string current;
    bool in_item = false;
    bool in_text = false;
    while (true) {
        const XmlEvent ev = reader.next();
        switch (ev.kind) {
            case XmlEventKind::start:
                if (name_ends_with(ev.name, "si")) {
                    current.clear();
                    in_item = true;
                } else if (in_item && name_ends_with(ev.name, "t")) {
                    in_text = true;
                }
                break;
            case XmlEventKind::end:
                if (name_ends_with(ev.name, "t")) {
                    in_text = false;
                } else if (name_ends_with(ev.name, "si")) {
                    table.push_back(current);
                    current.clear();
                    in_item = false;
                }
                break;
            case XmlEventKind::text:
                if (in_item && in_text) current.append(ev.text);
                break;
            case XmlEventKind::error:
                return {};  // a malformed table counts as no table
            case XmlEventKind::eof:
                return table;
            default:
                break;
        }
    }
}

Result<std::string> xlsx_sheet_text(std::string_view xml, const std::vector<std::string>& shared) {
    XmlPullReader reader(xml);
    std::vector<std::string> rows;
    std::vector<std::string> cells;
    std::string cell_text;
    std::string cell_type;
    bool in_row = false;
    bool in_cell = false;
    bool in_value = false;
    bool in_inline = false;

    auto finish_cell = [&] {
        const std::string_view v = trim_unicode(cell_text);
        if (cell_type == "s") {
            std::uint64_t index = 0;
            if (v.empty()) {
                cells.emplace_back();
            } else if (parse_unsigned(v, index)) {
                cells.push_back(index < shared.size() ? shared[static_cast<std::size_t>(index)]
                                                      : std::string());
            } else {
                cells.emplace_back(v);
            }
        } else {
            cells.emplace_back(v);
        }
    };

    while (true) {
        const XmlEvent ev = reader.next();
        switch (ev.kind) {
            case XmlEventKind::start:
                if (name_ends_with(ev.name, "row")) {
                    cells.clear();
                    in_row = true;
                } else if (name_ends_with(ev.name, "c")) {
                    cell_type.clear();
                    cell_text.clear();
                    std::string_view type;
                    if (find_xml_attribute(ev.attrs, "t", type)) {
                        cell_type = decode_utf8_lossy(as_bytes(type));
                    }
                    in_cell = true;
                    in_value = false;
                    in_inline = false;
                } else if (in_cell) {
                    if (name_ends_with(ev.name, "v")) {
                        in_value = true;
                    } else if (cell_type == "inlineStr" && name_ends_with(ev.name, "t")) {
                        in_inline = true;
                    }
                }
                break;
            case XmlEventKind::text:
                if (in_value || in_inline) cell_text.append(ev.text);
                break;
            case XmlEventKind::end:
                if (name_ends_with(ev.name, "c")) {
                    finish_cell();
                    cell_text.clear();
                    cell_type.clear();
                    in_cell = in_value = in_inline = false;
                } else if (name_ends_with(ev.name, "t")) {
                    in_inline = false;
                } else if (name_ends_with(ev.name, "v")) {
                    in_value = false;
                } else if (name_ends_with(ev.name, "row") && in_row) {
                    std::string line;
                    for (std::size_t i = 0; i < cells.size(); ++i) {
                        if (i) line.push_back('\t');
                        line.append(cells[i]);
                    }
                    if (!is_blank(line)) rows.push_back(std::move(line));
                    cells.clear();
                    in_row = false;
                }
                break;
            case XmlEventKind::error:
                return make_error(reader.error());
            case XmlEventKind::eof: {
                std::string out;
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    if (i) out.push_back('\n');
                    out.append(rows[i]);
                }
                return out;
            }
            default:
                break;
        }
    }
}

Result<std::string> extract_xlsx_text(const std::filesystem::path& path) {
    auto zip = ZipReader::open_file(path);
    if (!zip) return make_error(fmt::format("xlsx open error: {}", zip.error()));
    if (auto st = zip->read_directory(); !st) {
        return make_error(fmt::format("xlsx zip error: {}", st.error()));
    }
    std::vector<std::string> shared;
    if (ZipEntryRead sst = zip->read_entry("xl/sharedStrings.xml"); sst.ok()) {
        shared = xlsx_shared_strings(sst.data);
    }
    auto names = zip->entry_names();
    if (!names) return make_error(fmt::format("xlsx worksheet list error: {}", names.error()));
    std::vector<std::string> sheets = names_matching(*names, "xl/worksheets/", ".xml");
    std::stable_sort(sheets.begin(), sheets.end());

    auto parse = [&shared](std::string_view xml) { return xlsx_sheet_text(xml, shared); };
    return join_parts(*zip, sheets, parse, "xlsx worksheet");
}

}  // namespace corvel::office
