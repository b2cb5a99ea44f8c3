// Presentation text (.pptx): the slides in the order the presentation
// lists them, then their speaker notes.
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
#include "office/cell_format.h"
#include "office/ooxml.h"
#include "office/ooxml_common.h"
#include "office/zip_reader.h"

namespace corvel::office {

using namespace ooxml;

std::uint32_t pptx_slide_key(std::string_view entry_name) {
    constexpr std::uint32_t kNoNumber = std::numeric_limits<std::uint32_t>::max();
    const std::size_t slash = entry_name.rfind('/');
    const std::string_view base =
        slash == std::string_view::npos ? entry_name : entry_name.substr(slash + 1);
    if (!base.ends_with(".xml")) return kNoNumber;
    // The number after the name's letters: slide12, notesSlide3, sheet10.
    std::string_view stem = base.substr(0, base.size() - 4);
    std::size_t letters = 0;
    while (letters < stem.size() && ((stem[letters] >= 'a' && stem[letters] <= 'z') ||
                                     (stem[letters] >= 'A' && stem[letters] <= 'Z'))) {
        ++letters;
    }
    std::uint32_t key = 0;
    if (letters == 0 || !parse_unsigned(stem.substr(letters), key)) return kNoNumber;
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
    // The presentation lists its slides in showing order (p:sldIdLst), each
    // by a relationship; a reordered deck keeps its old part names.
    if (ZipEntryRead presentation = zip->read_entry("ppt/presentation.xml"); presentation.ok()) {
        slides = in_listed_order(slides,
                                 ordered_targets(presentation.data, "sldId",
                                                 part_relationships(*zip, "ppt/presentation.xml")));
    }
    auto text = join_parts(*zip, slides, pptx_slide_text, "pptx slide");
    if (!text) return text;

    // The speaker notes follow the slides after a blank line, in slide
    // order (each slide names its notes page); notes pages are optional, so
    // a damaged one is left out.
    std::vector<std::string> notes = names_matching(*names, "ppt/notesSlides/notesSlide", ".xml");
    sort_pptx_slide_names(notes);
    if (!notes.empty()) {
        // The slides' relationship parts, read in one pass in archive order.
        std::unordered_map<std::string, std::string> notes_of;  // slide -> notes page
        std::unordered_map<std::string, std::string> slide_of;  // relationships part -> slide
        for (const std::string& slide : slides) slide_of.emplace(relationships_part(slide), slide);
        zip->read_entries(
            [&](std::string_view name) { return slide_of.contains(std::string(name)); },
            [&](std::string_view name, ZipEntryRead& entry) {
                if (!entry.ok()) return true;
                const std::string& slide = slide_of.at(std::string(name));
                for (const auto& [id, rel] : parse_relationships(slide, entry.data)) {
                    if (rel.type == "notesSlide") notes_of.emplace(slide, rel.target);
                }
                return true;
            });
        std::vector<std::string> notes_order;
        for (const std::string& slide : slides) {
            if (const auto it = notes_of.find(slide); it != notes_of.end()) {
                notes_order.push_back(it->second);
            }
        }
        notes = in_listed_order(notes, notes_order);
    }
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

}  // namespace corvel::office
