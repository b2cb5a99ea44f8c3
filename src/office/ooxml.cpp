// The three OOXML readers (docx, xlsx, pptx). One file on purpose, over 500
// lines: they share the package walk, the relationship lookups and the
// verbatim text rules, and each reader is a few small functions over them.
#include "office/ooxml.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/bounded_text.h"
#include "base/cfb.h"
#include "base/encoding.h"
#include "base/unicode.h"
#include "base/xml_pull.h"
#include "office/cell_format.h"
#include "office/zip_reader.h"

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

// Appends the text of every part in `names` to `out`, one block each, or
// gives the first part's error as "<label> open|read|parse error: ...".
Status append_parts(ZipReader& zip, const std::vector<std::string>& names, const PartParser& parse,
                    std::string_view label, BoundedText& out) {
    std::string error;
    for_each_part(zip, names, parse, [&](const PartOutcome& part) {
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
            case PartOutcome::Kind::parse_failed:
                error = fmt::format("{} parse error: {}", label, part.value);
                break;
        }
        return false;
    });
    if (!error.empty()) return make_error(std::move(error));
    return {};
}

// The text of every part in `names`, one block each, or the first part's
// error as "<label> open|read|parse error: ...".
Result<std::string> join_parts(ZipReader& zip, const std::vector<std::string>& names,
                               const PartParser& parse, std::string_view label) {
    BoundedText out(UINT64_MAX);
    if (auto st = append_parts(zip, names, parse, label, out); !st) return st.failure();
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
            return make_error(fmt::format("{} encrypted: password required", label));
        }
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- docx

namespace {

// Elements whose whole content is not what the document shows: deleted and
// moved-away text of tracked changes, and the fallback copy of content that
// a newer-format alternative (text boxes, shapes) already holds.
bool is_hidden_container(std::string_view local) {
    return local == "del" || local == "moveFrom" || local == "Fallback";
}

// The character of a w:sym element: Word stores symbol-font characters in
// the private-use page F000-F0FF; the code is kept as written otherwise.
void append_symbol(std::string& out, std::string_view attrs) {
    std::string_view hex;
    if (!find_xml_local_attribute(attrs, "char", hex) || hex.empty() || hex.size() > 6) return;
    char32_t cp = 0;
    for (char c : hex) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return;
        }
        cp = cp * 16 + static_cast<char32_t>(d);
    }
    if (cp >= 0xF020 && cp <= 0xF0FF) cp -= 0xF000;
    if (cp < 0x20 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return;
    append_utf8(out, cp);
}

}  // namespace

Result<std::string> docx_document_text(std::string_view xml) {
    XmlPullReader reader(xml, XmlTextMode::verbatim);
    std::string out;
    int hidden = 0;            // depth inside deleted, moved-from or fallback content
    int text = 0;              // depth inside w:t
    int run = 0;               // depth inside w:r (tab stops of paragraph styles are not tabs)
    std::vector<bool> fields;  // per open field: is its instruction being read?
    auto field_instruction = [&] {
        return std::find(fields.begin(), fields.end(), true) != fields.end();
    };
    auto shown = [&] { return hidden == 0 && !field_instruction(); };
    auto field_char = [&](std::string_view attrs) {
        std::string_view type;
        if (!find_xml_local_attribute(attrs, "fldCharType", type)) return;
        if (type == "begin") {
            fields.push_back(true);
        } else if (type == "separate") {
            if (!fields.empty()) fields.back() = false;
        } else if (type == "end") {
            if (!fields.empty()) fields.pop_back();
        }
    };
    auto inline_element = [&](std::string_view local, std::string_view attrs) {
        if (local == "fldChar") {
            field_char(attrs);
            return;
        }
        if (run == 0 || !shown()) return;
        if (local == "tab" || local == "ptab") {
            out.push_back('\t');
        } else if (local == "br" || local == "cr") {
            out.push_back('\n');
        } else if (local == "sym") {
            append_symbol(out, attrs);
        } else if (local == "noBreakHyphen") {
            out.append("\u2011");
        } else if (local == "softHyphen") {
            out.append("\u00AD");
        }
    };
    while (true) {
        const XmlEvent ev = reader.next();
        switch (ev.kind) {
            case XmlEventKind::start: {
                const std::string_view local = local_name(ev.name);
                if (is_hidden_container(local)) {
                    ++hidden;
                } else if (local == "t") {
                    ++text;
                } else if (local == "r") {
                    ++run;
                } else {
                    inline_element(local, ev.attrs);
                }
                break;
            }
            case XmlEventKind::empty:
                inline_element(local_name(ev.name), ev.attrs);
                break;
            case XmlEventKind::end: {
                const std::string_view local = local_name(ev.name);
                if (is_hidden_container(local)) {
                    --hidden;
                } else if (local == "t") {
                    --text;
                } else if (local == "r") {
                    --run;
                } else if (local == "p" && hidden == 0) {
                    out.push_back('\n');
                }
                break;
            }
            case XmlEventKind::text:
                if (text > 0 && shown()) out.append(ev.text);
                break;
            case XmlEventKind::error:
                return make_error(reader.error());
            case XmlEventKind::eof:
                return trimmed(out);
        }
    }
}

namespace {

// The parts of a word-processing package that hold text besides the body,
// in the order they follow it: notes, comments, then headers and footers by
// their numbers. Repeated headers (first page, even pages) that say the same
// are kept once.
std::vector<std::string> docx_side_parts(const std::vector<std::string>& names) {
    std::vector<std::string> parts;
    for (const char* fixed : {"word/footnotes.xml", "word/endnotes.xml", "word/comments.xml"}) {
        if (std::find(names.begin(), names.end(), fixed) != names.end()) parts.emplace_back(fixed);
    }
    for (const char* kind : {"word/header", "word/footer"}) {
        std::vector<std::pair<std::uint32_t, std::string>> numbered;
        for (const std::string& n : names_matching(names, kind, ".xml")) {
            std::uint32_t number = std::numeric_limits<std::uint32_t>::max();
            const std::string_view middle = std::string_view(n).substr(
                std::string_view(kind).size(), n.size() - std::string_view(kind).size() - 4);
            if (!parse_unsigned(middle, number) && !middle.empty()) continue;
            numbered.emplace_back(number, n);
        }
        std::sort(numbered.begin(), numbered.end());
        for (auto& [number, name] : numbered) parts.push_back(std::move(name));
    }
    return parts;
}

}  // namespace

Result<std::string> extract_docx_text(const std::filesystem::path& path) {
    if (auto encrypted = encrypted_package(path, "docx")) return std::move(*encrypted);
    auto zip = ZipReader::open_file(path);
    if (!zip) return zip.failure_with_prefix("docx open error: ");
    if (auto st = zip->read_directory(); !st) {
        return st.failure_with_prefix("docx zip error: ");
    }
    ZipEntryRead entry = zip->read_entry("word/document.xml");
    if (entry.status == ZipEntryRead::Status::open_failed) {
        return make_error(fmt::format("docx missing document.xml: {}", entry.reason));
    }
    if (!entry.ok()) return make_error(fmt::format("docx read xml error: {}", entry.reason));
    auto text = docx_document_text(entry.data);
    if (!text) return text.failure_with_prefix("docx xml parse error: ");

    // Notes, comments, headers and footers follow the body after a blank
    // line each. They are optional: a damaged one is left out and the body
    // still counts.
    std::string out = std::move(*text);
    auto names = zip->entry_names();
    if (!names) return out;
    std::unordered_set<std::string> seen;
    for (const std::string& name : docx_side_parts(*names)) {
        ZipEntryRead part = zip->read_entry(name);
        if (!part.ok()) continue;
        auto side = docx_document_text(part.data);
        if (!side || side->empty() || !seen.insert(*side).second) continue;
        if (!out.empty()) out.append("\n\n");
        out.append(*side);
    }
    return out;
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
    XmlPullReader reader(xml, XmlTextMode::verbatim);
    std::string out;
    int text = 0;    // depth inside a:t
    int hidden = 0;  // depth inside fallback copies of alternative content
    while (true) {
        const XmlEvent ev = reader.next();
        switch (ev.kind) {
            case XmlEventKind::start: {
                const std::string_view local = local_name(ev.name);
                if (local == "t") ++text;
                if (local == "Fallback") ++hidden;
                break;
            }
            case XmlEventKind::empty:
                if (local_name(ev.name) == "br" && hidden == 0) out.push_back('\n');
                break;
            case XmlEventKind::end: {
                const std::string_view local = local_name(ev.name);
                if (local == "t") --text;
                if (local == "Fallback") --hidden;
                if (local == "p" && hidden == 0) out.push_back('\n');
                break;
            }
            case XmlEventKind::text:
                if (text > 0 && hidden == 0) out.append(ev.text);
                break;
            case XmlEventKind::error:
                return make_error(reader.error());
            case XmlEventKind::eof:
                return trimmed(out);
        }
    }
}

Result<std::string> extract_pptx_text(const std::filesystem::path& path) {
    if (auto encrypted = encrypted_package(path, "pptx")) return std::move(*encrypted);
    auto zip = ZipReader::open_file(path);
    if (!zip) return zip.failure_with_prefix("pptx open error: ");
    if (auto st = zip->read_directory(); !st) {
        return st.failure_with_prefix("pptx zip error: ");
    }
    auto names = zip->entry_names();
    if (!names) return names.failure_with_prefix("pptx slide list error: ");
    std::vector<std::string> slides = names_matching(*names, "ppt/slides/slide", ".xml");
    sort_pptx_slide_names(slides);
    auto text = join_parts(*zip, slides, pptx_slide_text, "pptx slide");
    if (!text) return text;

    // The speaker notes follow the slides after a blank line, in slide
    // order; notes pages are optional, so a damaged one is left out.
    std::vector<std::string> notes = names_matching(*names, "ppt/notesSlides/notesSlide", ".xml");
    sort_pptx_slide_names(notes);
    std::string out = std::move(*text);
    std::string notes_text;
    for (const std::string& name : notes) {
        ZipEntryRead part = zip->read_entry(name);
        if (!part.ok()) continue;
        auto page = pptx_slide_text(part.data);
        if (page) append_block(notes_text, *page);
    }
    if (!is_blank(notes_text)) {
        if (!out.empty()) out.append("\n\n");
        out.append(notes_text);
    }
    return out;
}

// ---------------------------------------------------------------- xlsx

std::vector<std::string> xlsx_shared_strings(std::string_view xml) {
    XmlPullReader reader(xml, XmlTextMode::verbatim);
    std::vector<std::string> table;
    std::string current;
    bool in_item = false;
    int text = 0;      // depth inside t
    int phonetic = 0;  // depth inside rPh: reading aids, not the cell's text
    while (true) {
        const XmlEvent ev = reader.next();
        switch (ev.kind) {
            case XmlEventKind::start: {
                const std::string_view local = local_name(ev.name);
                if (local == "si") {
                    current.clear();
                    in_item = true;
                } else if (local == "t") {
                    ++text;
                } else if (local == "rPh") {
                    ++phonetic;
                }
                break;
            }
            case XmlEventKind::end: {
                const std::string_view local = local_name(ev.name);
                if (local == "t") {
                    --text;
                } else if (local == "rPh") {
                    --phonetic;
                } else if (local == "si") {
                    table.push_back(current);
                    current.clear();
                    in_item = false;
                }
                break;
            }
            case XmlEventKind::text:
                if (in_item && text > 0 && phonetic == 0) current.append(ev.text);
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

XlsxStyles xlsx_styles(std::string_view styles_xml, std::string_view workbook_xml) {
    XlsxStyles styles;
    std::unordered_map<std::uint32_t, std::string> codes;
    {
        XmlPullReader reader(styles_xml);
        bool in_cell_xfs = false;
        for (XmlEvent ev = reader.next(); ev.kind != XmlEventKind::eof; ev = reader.next()) {
            if (ev.kind == XmlEventKind::error) return XlsxStyles{};
            const std::string_view local = local_name(ev.name);
            const bool opens = ev.kind == XmlEventKind::start || ev.kind == XmlEventKind::empty;
            if (ev.kind == XmlEventKind::start && local == "cellXfs") in_cell_xfs = true;
            if (ev.kind == XmlEventKind::end && local == "cellXfs") in_cell_xfs = false;
            if (!opens) continue;
            std::string_view id_text;
            std::uint32_t id = 0;
            if (!find_xml_attribute(ev.attrs, "numFmtId", id_text) ||
                !parse_unsigned(id_text, id)) {
                if (local == "xf" && in_cell_xfs) styles.kinds.push_back(CellKind::number);
                continue;
            }
            if (local == "numFmt") {
                std::string_view code;
                std::string unescaped;
                if (find_xml_attribute(ev.attrs, "formatCode", code) &&
                    unescape_xml_text(code, unescaped)) {
                    codes[id] = std::move(unescaped);
                }
            } else if (local == "xf" && in_cell_xfs) {
                const auto it = codes.find(id);
                styles.kinds.push_back(
                    cell_kind(id, it == codes.end() ? std::string_view() : it->second));
            }
        }
    }
    XmlPullReader reader(workbook_xml);
    for (XmlEvent ev = reader.next();
         ev.kind != XmlEventKind::eof && ev.kind != XmlEventKind::error; ev = reader.next()) {
        std::string_view value;
        if ((ev.kind == XmlEventKind::start || ev.kind == XmlEventKind::empty) &&
            local_name(ev.name) == "workbookPr" &&
            find_xml_attribute(ev.attrs, "date1904", value)) {
            styles.date1904 = value == "1" || value == "true";
        }
    }
    return styles;
}

Result<std::string> xlsx_sheet_text(std::string_view xml, const std::vector<std::string>& shared) {
    return xlsx_sheet_text(xml, shared, XlsxStyles{});
}

Result<std::string> xlsx_sheet_text(std::string_view xml, const std::vector<std::string>& shared,
                                    const XlsxStyles& styles) {
    BoundedText out(UINT64_MAX);
    if (auto st = append_xlsx_sheet_text(xml, shared, styles, out); !st) return st.failure();
    return std::move(out).take();
}

Status append_xlsx_sheet_text(std::string_view xml, const std::vector<std::string>& shared,
                              const XlsxStyles& styles, BoundedText& out) {
    XmlPullReader reader(xml, XmlTextMode::verbatim);
    // Cells are written as they end: a shared string used by a thousand
    // cells is never copied a thousand times before the cap can stop it. A
    // row is held back only while it is blank (it may stay blank and is
    // then left out), and that only up to the room left.
    std::size_t row_start = out.size();
    std::size_t row_cells = 0;
    bool row_blank = true;
    std::string held;
    bool held_over = false;
    std::string cell_text;
    std::string cell_type;
    std::uint32_t cell_style = 0;
    bool in_row = false;
    bool in_cell = false;
    bool in_value = false;
    int in_inline = 0;  // depth inside the t elements of an inline string
    int phonetic = 0;

    auto add_cell = [&](std::string_view value) {
        if (!in_row) return;  // a cell outside any row is not shown
        const std::string_view separator = row_cells++ > 0 ? "\t" : row_start > 0 ? "\n" : "";
        if (row_blank && is_blank(value)) {
            if (!held_over) {
                held.append(separator);
                held.append(value);
                held_over = cut_utf8(held, out.room());
            }
            return;
        }
        if (row_blank) {
            out.append(held);
            if (held_over) out.mark_cut();
            held.clear();
            row_blank = false;
        }
        out.append(separator);
        out.append(value);
    };
    auto finish_cell = [&] {
        const std::string_view v = trim_unicode(cell_text);
        std::uint64_t index = 0;
        if (cell_type == "s") {
            if (v.empty()) {
                add_cell({});
            } else if (parse_unsigned(v, index)) {
                add_cell(index < shared.size()
                             ? std::string_view(shared[static_cast<std::size_t>(index)])
                             : std::string_view());
            } else {
                add_cell(v);
            }
        } else if (cell_type == "inlineStr" || cell_type == "str") {
            add_cell(cell_text);  // text results keep their spaces
        } else if (cell_type == "b") {
            add_cell(v == "1" ? "TRUE" : v == "0" ? "FALSE" : v);
        } else if (cell_type.empty() || cell_type == "n") {
            // from_chars, not strtod: the stored value always uses a point,
            // whatever the process's locale says.
            double value = 0;
            std::string_view number = v;
            if (number.starts_with('+')) number.remove_prefix(1);
            const auto parsed =
                std::from_chars(number.data(), number.data() + number.size(), value);
            if (number.empty() || parsed.ec != std::errc() ||
                parsed.ptr != number.data() + number.size()) {
                add_cell(v);
            } else {
                const CellKind kind =
                    cell_style < styles.kinds.size() ? styles.kinds[cell_style] : CellKind::number;
                add_cell(format_cell_number(value, kind, styles.date1904));
            }
        } else {
            add_cell(v);  // errors ("#DIV/0!") and ISO dates are stored as shown
        }
    };

    while (true) {
        const XmlEvent ev = reader.next();
        switch (ev.kind) {
            case XmlEventKind::start: {
                const std::string_view local = local_name(ev.name);
                if (local == "row") {
                    row_start = out.size();
                    row_cells = 0;
                    row_blank = true;
                    held.clear();
                    held_over = false;
                    in_row = true;
                } else if (local == "c") {
                    cell_type.clear();
                    cell_text.clear();
                    cell_style = 0;
                    std::string_view attr;
                    if (find_xml_attribute(ev.attrs, "t", attr)) {
                        cell_type = decode_utf8_lossy(as_bytes(attr));
                    }
                    if (find_xml_attribute(ev.attrs, "s", attr)) parse_unsigned(attr, cell_style);
                    in_cell = true;
                    in_value = false;
                    in_inline = 0;
                    phonetic = 0;
                } else if (in_cell) {
                    if (local == "v") {
                        in_value = true;
                    } else if (local == "rPh") {
                        ++phonetic;
                    } else if (cell_type == "inlineStr" && local == "t") {
                        ++in_inline;
                    }
                }
                break;
            }
            case XmlEventKind::text:
                if (in_value || (in_inline > 0 && phonetic == 0)) cell_text.append(ev.text);
                break;
            case XmlEventKind::end: {
                const std::string_view local = local_name(ev.name);
                if (local == "c") {
                    finish_cell();
                    // Nothing more can be kept: the rest of the sheet is not read.
                    if (out.cut()) return {};
                    cell_text.clear();
                    cell_type.clear();
                    in_cell = in_value = false;
                    in_inline = 0;
                } else if (local == "t") {
                    if (in_inline > 0) --in_inline;
                } else if (local == "rPh") {
                    if (phonetic > 0) --phonetic;
                } else if (local == "v") {
                    in_value = false;
                } else if (local == "row" && in_row) {
                    held.clear();  // a blank row is left out
                    row_cells = 0;
                    in_row = false;
                }
                break;
            }
            case XmlEventKind::error:
                return make_error(reader.error());
            case XmlEventKind::eof:
                return {};
            default:
                break;
        }
    }
}

Result<std::string> extract_xlsx_text(const std::filesystem::path& path) {
    BoundedText out(UINT64_MAX);
    if (auto st = append_xlsx_text(path, out); !st) return st.failure();
    return std::move(out).take();
}

Status append_xlsx_text(const std::filesystem::path& path, BoundedText& out) {
    if (auto encrypted = encrypted_package(path, "xlsx")) return std::move(*encrypted);
    auto zip = ZipReader::open_file(path);
    if (!zip) return zip.failure_with_prefix("xlsx open error: ");
    if (auto st = zip->read_directory(); !st) {
        return st.failure_with_prefix("xlsx zip error: ");
    }
    std::vector<std::string> shared;
    if (ZipEntryRead sst = zip->read_entry("xl/sharedStrings.xml"); sst.ok()) {
        shared = xlsx_shared_strings(sst.data);
    }
    // Number formats and the date system; without them numbers are shown
    // as plain numbers.
    ZipEntryRead styles_part = zip->read_entry("xl/styles.xml");
    ZipEntryRead workbook_part = zip->read_entry("xl/workbook.xml");
    const XlsxStyles styles =
        xlsx_styles(styles_part.ok() ? std::string_view(styles_part.data) : std::string_view(),
                    workbook_part.ok() ? std::string_view(workbook_part.data) : std::string_view());
    auto names = zip->entry_names();
    if (!names) return names.failure_with_prefix("xlsx worksheet list error: ");
    std::vector<std::string> sheets = names_matching(*names, "xl/worksheets/", ".xml");
    std::stable_sort(sheets.begin(), sheets.end());

    // Sheets are parsed in the order the package stores them and joined in
    // name order; together they may hold no more than the cap, so that the
    // texts kept while waiting for their turn stay within it too.
    std::uint64_t budget = out.room();
    bool cut = false;
    auto parse = [&](std::string_view xml) -> Result<std::string> {
        BoundedText sheet(budget);
        if (auto st = append_xlsx_sheet_text(xml, shared, styles, sheet); !st) return st.failure();
        cut = cut || sheet.cut();
        budget -= sheet.size();
        return std::move(sheet).take();
    };
    BoundedText joined(out.room());
    if (auto st = append_parts(*zip, sheets, parse, "xlsx worksheet", joined); !st) return st;
    out.append(trim_unicode(joined.view()));
    if (cut || joined.cut()) out.mark_cut();
    return {};
}

}  // namespace corvel::office
