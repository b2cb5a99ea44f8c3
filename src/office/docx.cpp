// Word-processing text (.docx): the body, then notes, comments, headers
// and footers, in reading order.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/bounded_text.h"
#include "base/encoding.h"
#include "base/unicode.h"
#include "base/xml_pull.h"
#include "office/ooxml.h"
#include "office/ooxml_common.h"
#include "office/symbol_fonts.h"
#include "office/zip_reader.h"

namespace corvel::office {

using namespace ooxml;

namespace {

// Elements whose whole content is not what the document shows: deleted and
// moved-away text of tracked changes, and the fallback copy of content that
// a newer-format alternative (text boxes, shapes) already holds.
bool is_hidden_container(std::string_view local) {
    return local == "del" || local == "moveFrom" || local == "Fallback";
}

// The character of a w:sym element: the code in its font (Symbol, Wingdings)
// mapped to the Unicode character it draws, or nothing when there is none;
// never the Latin letter that shares the code.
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
    std::string_view font_raw;
    std::string font;
    if (find_xml_local_attribute(attrs, "font", font_raw)) unescape_xml_text(font_raw, font);
    cp = symbol_font_char(font, cp);
    if (cp < 0x20 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return;
    append_utf8(out, cp);
}

// Text of a run without soft hyphens: they only mark where a word may
// break, and a reader sees the word whole.
void append_run_text(std::string& out, std::string_view text) {
    for (std::size_t at = text.find("\u00AD"); at != std::string_view::npos;
         at = text.find("\u00AD")) {
        out.append(text.substr(0, at));
        text.remove_prefix(at + 2);
    }
    out.append(text);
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
        }  // w:softHyphen only marks a possible break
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
                if (text > 0 && shown()) append_run_text(out, ev.text);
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
    if (entry.encrypted)
        return make_error(ErrorKind::encrypted, "docx encrypted: password required");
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

}  // namespace corvel::office
