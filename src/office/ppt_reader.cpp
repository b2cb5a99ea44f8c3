// PowerPoint 97-2003 text: the text atoms of the `PowerPoint Document`
// stream, grouped into slides by the Slide records met on the way. The
// records read are the live ones: the Current User stream names the current
// edit, whose persist directory (with those of the edits before it) maps
// each object to its latest copy; a presentation saved incrementally keeps
// the superseded copies in the stream too.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
constexpr std::uint16_t kCurrentUserAtom = 0x0FF6;
constexpr std::uint16_t kUserEditAtom = 0x0FF5;
constexpr std::uint16_t kPersistDirectoryAtom = 0x1772;
constexpr std::uint16_t kSlideListWithText = 0x0FF0;
constexpr std::uint16_t kSlidePersistAtom = 0x03F3;

constexpr std::size_t kHeader = 8;
// Containers nest a few levels in real files (document, slide list,
// drawing, group shapes); deeper nesting is only seen in crafted input.
constexpr std::size_t kMaxDepth = 64;

bool is_container(std::uint16_t version_instance) { return (version_instance & 0x000F) == 0x000F; }

// Containers whose text is not the presentation's content: slide and title
// masters ("Click to edit Master title style"), the handout master, the
// notes master (a Notes container whose NotesAtom refers to no slide) and
// program tags (CStrings such as "___PPT10" written by every save).
bool is_skipped_container(Bytes stream, std::uint16_t type, std::size_t body, std::size_t length) {
    if (type == kMainMaster || type == kHandout || type == kProgTags) return true;
    if (type == kNotes && length >= kHeader + 4 && read_u16le(stream, body + 2) == kNotesAtom &&
        read_u32le(stream, body + 4) >= 4) {
        // Slides have identifiers from 0x100 up; masters' identifiers have
        // the top bit set.
        const std::uint32_t slide_ref = read_u32le(stream, body + kHeader);
        return slide_ref == 0 || slide_ref >= 0x80000000u;
    }
    return false;
}

// Meta-character atoms: each marks one character of the text atom before
// it (a '*') as a field (slide number, date, header, footer) that the
// program fills in when it shows the slide.
bool is_field_atom(std::uint16_t type) {
    return (type >= 0x0FF7 && type <= 0x0FFB) || type == 0x1015;
}

// Collects the text of the records in a byte range into slides: text atoms
// in stream order, a Slide record closing the slide before it.
class SlideCollector {
public:
    explicit SlideCollector(Bytes stream) : stream_(stream) {}

    // Walks the records of [begin, end), descending into containers (all
    // but masters and tags). Returns false when the presentation is
    // encrypted.
    bool walk(std::size_t begin, std::size_t end) {
        std::vector<std::size_t> ends{end};
        std::size_t pos = begin;
        while (true) {
            const std::size_t limit = ends.back();
            if (limit - pos < kHeader) {
                if (ends.size() == 1) break;  // a header that does not fit ends the walk
                pos = limit;                  // padding at a container's end
                ends.pop_back();
                flush_atom();
                continue;
            }
            const std::uint16_t vi = read_u16le(stream_, pos);
            const std::uint16_t type = read_u16le(stream_, pos + 2);
            const std::uint32_t length = read_u32le(stream_, pos + 4);
            const std::size_t body = pos + kHeader;
            if (length > stream_.size() - body) break;  // body runs past the stream
            if (length > limit - body) {
                // A child that overflows its container: the container is
                // damaged, go on after it.
                pos = limit;
                ends.pop_back();
                flush_atom();
                continue;
            }
            const std::size_t record_end = body + length;

            // An encrypted presentation announces its cipher here; the text
            // atoms after it would only be noise.
            if (type == kCryptSession) return false;
            if (type == kSlide) close_slide();
            if (is_container(vi) && ends.size() <= kMaxDepth &&
                !is_skipped_container(stream_, type, body, length)) {
                flush_atom();
                pos = body;
                ends.push_back(record_end);
                continue;
            }
            if (type == kTextCharsAtom || type == kTextBytesAtom || type == kCString) {
                flush_atom();
                atom_ = stream_.subspan(body, length);
                atom_bytes_ = type == kTextBytesAtom;
            } else if (is_field_atom(type) && length >= 4) {
                fields_.push_back(read_u32le(stream_, body));
            }
            pos = record_end;
            while (ends.size() > 1 && pos == ends.back()) {
                ends.pop_back();
                flush_atom();
            }
        }
        flush_atom();
        return true;
    }

    void close_slide() {
        flush_atom();
        if (!current_.empty()) slides_.push_back(std::move(current_));
        current_.clear();
    }

    std::string text() {
        close_slide();
        std::string out;
        for (const auto& slide : slides_) {
            if (!out.empty()) out += "\n\n";
            for (std::size_t i = 0; i < slide.size(); ++i) {
                if (i) out += '\n';
                out += slide[i];
            }
        }
        return normalize_text(out);
    }

private:
    // The last text atom is held until the field atoms after it are known,
    // so that their placeholder characters can be left out.
    void flush_atom() {
        if (atom_.empty()) {
            fields_.clear();
            return;
        }
        const std::size_t unit = atom_bytes_ ? 1 : 2;
        std::vector<std::uint8_t> bytes(atom_.begin(), atom_.end());
        std::sort(fields_.begin(), fields_.end(), std::greater<>());
        fields_.erase(std::unique(fields_.begin(), fields_.end()), fields_.end());
        for (std::uint32_t at : fields_) {
            if (at >= bytes.size() / unit || bytes[at * unit] != '*' ||
                (unit == 2 && bytes[at * unit + 1] != 0)) {
                continue;
            }
            const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(at * unit);
            bytes.erase(first, first + static_cast<std::ptrdiff_t>(unit));
        }
        std::string text =
            normalize_text(atom_bytes_ ? decode_8bit_text(bytes) : decode_utf16le_text(bytes));
        if (!text.empty()) current_.push_back(std::move(text));
        atom_ = {};
        fields_.clear();
    }

    Bytes stream_;
    Bytes atom_;
    bool atom_bytes_ = false;
    std::vector<std::uint32_t> fields_;
    std::vector<std::string> current_;
    std::vector<std::vector<std::string>> slides_;
};

// The live objects of the presentation by the current edit: the persist
// directories of the user edits from the current one back to the first,
// a later edit's entry for an object replacing an earlier one's.
struct LiveObjects {
    std::map<std::uint32_t, std::uint32_t> offsets;  // persist id -> stream offset
    std::uint32_t document = 0;                      // persist id of the Document container
};

std::optional<LiveObjects> live_objects(Bytes stream, std::uint32_t current_edit) {
    LiveObjects live;
    std::set<std::uint32_t> visited;
    std::uint32_t edit = current_edit;
    bool first = true;
    // Each edit points at an earlier one; a chain that loops or points
    // outside the stream is damaged.
    while (true) {
        if (!visited.insert(edit).second || visited.size() > 4096) return std::nullopt;
        if (edit > stream.size() || stream.size() - edit < kHeader + 20 ||
            read_u16le(stream, edit + 2) != kUserEditAtom) {
            return std::nullopt;
        }
        const std::size_t body = edit + kHeader;
        const std::uint32_t last_edit = read_u32le(stream, body + 8);
        const std::uint32_t directory = read_u32le(stream, body + 12);
        if (first) live.document = read_u32le(stream, body + 16);
        first = false;
        if (directory > stream.size() || stream.size() - directory < kHeader ||
            read_u16le(stream, directory + 2) != kPersistDirectoryAtom) {
            return std::nullopt;
        }
        const std::uint32_t length = read_u32le(stream, directory + 4);
        if (length > stream.size() - directory - kHeader) return std::nullopt;
        const Bytes entries = stream.subspan(directory + kHeader, length);
        for (std::size_t pos = 0; entries.size() - pos >= 4;) {
            const std::uint32_t head = read_u32le(entries, pos);
            const std::uint32_t id = head & 0xFFFFF;
            const std::size_t count = head >> 20;
            pos += 4;
            if (count > (entries.size() - pos) / 4) return std::nullopt;
            for (std::size_t i = 0; i < count; ++i) {
                live.offsets.emplace(id + static_cast<std::uint32_t>(i),
                                     read_u32le(entries, pos + 4 * i));
            }
            pos += 4 * count;
        }
        if (last_edit == 0) break;
        edit = last_edit;
    }
    if (!live.offsets.contains(live.document)) return std::nullopt;
    return live;
}

// The end of the record at `offset`, or 0 when it does not fit.
std::size_t record_end(Bytes stream, std::uint32_t offset) {
    if (offset > stream.size() || stream.size() - offset < kHeader) return 0;
    const std::uint32_t length = read_u32le(stream, offset + 4);
    if (length > stream.size() - offset - kHeader) return 0;
    return offset + kHeader + length;
}

// The persist ids of the slides in the order the document lists them (the
// SlidePersistAtoms of its slide list, instance 0).
std::vector<std::uint32_t> slide_order(Bytes stream, std::size_t begin, std::size_t end) {
    std::vector<std::uint32_t> ids;
    for (std::size_t pos = begin + kHeader; end - pos >= kHeader;) {
        const std::uint16_t type = read_u16le(stream, pos + 2);
        const std::uint32_t length = read_u32le(stream, pos + 4);
        if (length > end - pos - kHeader) break;
        if (type == kSlideListWithText && (read_u16le(stream, pos) >> 4) == 0) {
            const std::size_t list_end = pos + kHeader + length;
            for (std::size_t p = pos + kHeader; list_end - p >= kHeader;) {
                const std::uint32_t len = read_u32le(stream, p + 4);
                if (len > list_end - p - kHeader) break;
                if (read_u16le(stream, p + 2) == kSlidePersistAtom && len >= 4) {
                    ids.push_back(read_u32le(stream, p + kHeader));
                }
                p += kHeader + len;
            }
        }
        pos += kHeader + length;
    }
    return ids;
}

}  // namespace

Result<std::string> ppt_document_text(Bytes stream, std::optional<std::uint32_t> current_edit,
                                      std::vector<Note>* notes) {
    SlideCollector slides(stream);
    std::optional<LiveObjects> live;
    if (current_edit) live = live_objects(stream, *current_edit);
    if (live) {
        // The document first (its slide list holds the slides' outline
        // text), then the slides in the order it lists them, then the other
        // live objects (notes) in stream order. Copies that earlier saves
        // left in the stream are not read.
        const std::uint32_t doc_offset = live->offsets.at(live->document);
        const std::size_t doc_end = record_end(stream, doc_offset);
        std::set<std::uint32_t> done{doc_offset};
        std::vector<std::uint32_t> order{doc_offset};
        if (doc_end != 0) {
            for (std::uint32_t id : slide_order(stream, doc_offset, doc_end)) {
                const auto it = live->offsets.find(id);
                if (it != live->offsets.end() && done.insert(it->second).second) {
                    order.push_back(it->second);
                }
            }
        }
        std::vector<std::uint32_t> rest;
        for (const auto& [id, offset] : live->offsets) {
            if (!done.contains(offset)) rest.push_back(offset);
        }
        std::sort(rest.begin(), rest.end());
        rest.erase(std::unique(rest.begin(), rest.end()), rest.end());
        order.insert(order.end(), rest.begin(), rest.end());
        for (std::uint32_t offset : order) {
            const std::size_t end = record_end(stream, offset);
            if (end == 0) continue;
            if (!slides.walk(offset, end))
                return make_error(ErrorKind::encrypted, "ppt encrypted: password required");
        }
    } else {
        if (current_edit && notes) {
            notes->push_back(
                corrupt_note("ppt persist directory unreadable: records read in stream order"));
        }
        if (!slides.walk(0, stream.size()))
            return make_error(ErrorKind::encrypted, "ppt encrypted: password required");
    }
    std::string out = slides.text();
    if (out.empty()) return make_error("ppt extraction produced no text");
    return out;
}

Result<std::string> ppt_document_text(Bytes stream) {
    return ppt_document_text(stream, std::nullopt, nullptr);
}

Result<std::string> extract_ppt_text(const CompoundFile& file, std::size_t max_stream,
                                     std::vector<Note>* notes) {
    auto stream = read_stream(file, "PowerPoint Document", max_stream);
    if (!stream) return stream.failure();
    // The Current User stream points at the current edit; without it the
    // records are read in stream order.
    std::optional<std::uint32_t> current_edit;
    if (auto user = read_stream(file, "Current User", 4096);
        user && user->size() >= 20 && read_u16le(*user, 2) == kCurrentUserAtom) {
        current_edit = read_u32le(*user, 16);
    }
    return ppt_document_text(*stream, current_edit, notes);
}

}  // namespace corvel::office
