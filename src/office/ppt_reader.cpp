// PowerPoint 97-2003 text: a walk over the records of the
// `PowerPoint Document` stream that collects the text atoms, grouped into
// slides by the Slide records met on the way.
#include <vector>

#include "office/legacy_office.h"
#include "office/legacy_text.h"

namespace corvel::office {

namespace {

constexpr std::uint16_t kTextCharsAtom = 4000;
constexpr std::uint16_t kTextBytesAtom = 4008;
constexpr std::uint16_t kCString = 4026;
constexpr std::uint16_t kSlide = 1006;
constexpr std::uint16_t kNotes = 1008;
constexpr std::uint16_t kNotesAtom = 1009;
constexpr std::uint16_t kMainMaster = 1016;
constexpr std::uint16_t kHandout = 4041;
constexpr std::uint16_t kProgTags = 5000;
constexpr std::uint16_t kCryptSession = 0x2F14;

constexpr std::size_t kHeader = 8;
// Containers nest a few levels in real files (document, slide list,
// drawing, group shapes); deeper nesting is only seen in crafted input.
constexpr std::size_t kMaxDepth = 64;

std::uint16_t u16(Bytes b, std::size_t at) { return read_u16le(b, at); }
std::uint32_t u32(Bytes b, std::size_t at) { return read_u32le(b, at); }

bool is_container(std::uint16_t version_instance) { return (version_instance & 0x000F) == 0x000F; }

// Containers whose text is not the presentation's content: slide and title
// masters ("Click to edit Master title style"), the handout master, the
// notes master (a Notes container whose NotesAtom refers to no slide) and
// program tags (CStrings such as "___PPT10" written by every save).
bool is_skipped_container(Bytes stream, std::uint16_t type, std::size_t body, std::size_t length) {
    if (type == kMainMaster || type == kHandout || type == kProgTags) return true;
    if (type == kNotes && length >= kHeader + 4 && u16(stream, body + 2) == kNotesAtom &&
        u32(stream, body + 4) >= 4) {
        // Slides have identifiers from 0x100 up; masters' identifiers have
        // the top bit set.
        const std::uint32_t slide_ref = u32(stream, body + kHeader);
        return slide_ref == 0 || slide_ref >= 0x80000000u;
    }
    return false;
}

}  // namespace

Result<std::string> ppt_document_text(Bytes stream) {
    std::vector<std::vector<std::string>> slides;
    std::vector<std::string> current;
    auto close_slide = [&] {
        if (!current.empty()) slides.push_back(std::move(current));
        current.clear();
    };

    // Text atoms stand inside containers (the slide list of the document,
    // the slides' drawings), so the walk descends into the containers (all
    // but the masters and tags above) and meets the atoms in stream order. `ends` holds the end
    // offsets of the containers the walk is inside; the stream itself is the outermost.
    std::vector<std::size_t> ends{stream.size()};
    std::size_t pos = 0;
    while (true) {
        const std::size_t limit = ends.back();
        if (limit - pos < kHeader) {
            if (ends.size() == 1) break;  // a header that does not fit ends the walk
            pos = limit;                  // padding at a container's end
            ends.pop_back();
            continue;
        }
        const std::uint16_t vi = u16(stream, pos);
        const std::uint16_t type = u16(stream, pos + 2);
        const std::uint32_t length = u32(stream, pos + 4);
        const std::size_t body = pos + kHeader;
        if (length > stream.size() - body) break;  // body runs past the stream
        if (length > limit - body) {
            // A child that overflows its container: the container is
            // damaged, go on after it.
            pos = limit;
            ends.pop_back();
            continue;
        }
        const std::size_t end = body + length;

        // An encrypted presentation announces its cipher here; the text
        // atoms after it would only be noise.
        if (type == kCryptSession) return make_error("ppt encrypted: password required");
        if (type == kSlide) close_slide();
        if (is_container(vi) && ends.size() <= kMaxDepth &&
            !is_skipped_container(stream, type, body, length)) {
            pos = body;
            ends.push_back(end);
            continue;
        }
        if (type == kTextCharsAtom || type == kTextBytesAtom || type == kCString) {
            const Bytes bytes = stream.subspan(body, length);
            std::string text = normalize_text(type == kTextBytesAtom ? decode_8bit_text(bytes)
                                                                     : decode_utf16le_text(bytes));
            if (!text.empty()) current.push_back(std::move(text));
        }
        pos = end;
        while (ends.size() > 1 && pos == ends.back()) ends.pop_back();
    }
    close_slide();

    std::string out;
    for (const auto& slide : slides) {
        if (!out.empty()) out += "\n\n";
        for (std::size_t i = 0; i < slide.size(); ++i) {
            if (i) out += '\n';
            out += slide[i];
        }
    }
    out = normalize_text(out);
    if (out.empty()) return make_error("ppt extraction produced no text");
    return out;
}

Result<std::string> extract_ppt_text(const CompoundFile& file, std::size_t max_stream) {
    auto stream = read_stream(file, "PowerPoint Document", max_stream);
    if (!stream) return stream.failure();
    return ppt_document_text(*stream);
}

}  // namespace corvel::office
