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
    // The speaker notes follow the slides after a blank line, in slide
    // order; notes pages are optional, so a damaged one is left out.
    std::vector<std::string> notes = names_matching(*names, "ppt/notesSlides/notesSlide", ".xml");
    sort_pptx_slide_names(notes);

    // The presentation lists its slides in showing order (p:sldIdLst), each
    // by a relationship; a reordered deck keeps its old part names. Each
    // slide names its notes page. Slides, notes and these small parts are
    // all read in one pass.
    const std::string kPresentation = "ppt/presentation.xml";
    std::vector<std::string> small{kPresentation, relationships_part(kPresentation)};
    if (!notes.empty()) {
        // Each read part costs; the slides' relationships only matter when
        // there are notes to order.
        for (const std::string& slide : slides) small.push_back(relationships_part(slide));
    }
    std::vector<std::string> pages = slides;
    pages.insert(pages.end(), notes.begin(), notes.end());
    PackagePass pass = read_package_once(*zip, pages, pptx_slide_text, small);
    auto raw = [&](const std::string& name) -> std::string_view {
        const auto it = pass.raw.find(name);
        return it == pass.raw.end() ? std::string_view() : std::string_view(it->second);
    };
    slides = in_listed_order(
        slides,
        ordered_targets(raw(small[0]), "sldId", parse_relationships(kPresentation, raw(small[1]))));
    auto text = join_parts(*zip, slides, pptx_slide_text, "pptx slide", &pass.parsed);
    if (!text) return text;

    std::vector<std::string> notes_order;
    for (const std::string& slide : slides) {
        for (const auto& [id, rel] : parse_relationships(slide, raw(relationships_part(slide)))) {
            if (rel.type == "notesSlide") notes_order.push_back(rel.target);
        }
    }
    notes = in_listed_order(notes, notes_order);
    std::string out = std::move(*text);
    std::string notes_text;
    for_each_part(
        *zip, notes, pptx_slide_text,
        [&](const PartOutcome& page) {
            if (page.kind == PartOutcome::Kind::text) append_block(notes_text, page.value);
            return true;
        },
        &pass.parsed);
    if (!is_blank(notes_text)) {
        if (!out.empty()) out.append("\n\n");
        out.append(notes_text);
    }
    return out;
}

}  // namespace corvel::office
