#include "office/doc_pieces.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/unicode.h"
#include "office/legacy_text.h"

namespace corvel::office {

namespace {

constexpr std::uint16_t kWordIdent = 0xA5EC;
constexpr std::uint16_t kWord97Fib = 0x00C1;  // nFib of Word 97; later versions are higher
constexpr std::size_t kFibFlags = 0x000A;
constexpr std::size_t kCcpText = 0x004C;        // FibRgLw97: ccpText, then the subdocument counts
constexpr std::size_t kFcClx = 0x01A2;          // FibRgFcLcb97: fcClx, lcbClx
constexpr std::size_t kFcPlcfBteChpx = 0x00FA;  // FibRgFcLcb97: character property pages
constexpr std::uint16_t kSprmCFRMarkDel = 0x0800;
constexpr std::size_t kFkpSize = 512;

// Lengths of the stories in character-position order after the main text:
// footnotes, headers, comments, endnotes, text boxes, header text boxes.
constexpr std::array<std::size_t, 6> kStoryCounts = {0x0050, 0x0054, 0x005C,
                                                     0x0060, 0x0064, 0x0068};
// The order the stories are written in: footnotes, endnotes, comments,
// headers, text boxes, header text boxes.
constexpr std::array<std::size_t, 6> kStoryOutput = {0, 3, 2, 1, 4, 5};

struct Piece {
    std::uint32_t cp_begin;
    std::uint32_t cp_end;
    std::uint32_t fc;  // byte offset in WordDocument
    bool compressed;   // 8-bit characters
};

// Maps the characters of one story to text. Fields (begin 0x13, separator
// 0x14, end 0x15) keep only their results: characters between a begin and
// its separator (or its end, when it has none) are the instruction.
class StoryWriter {
public:
    void put(char32_t c) {
        switch (c) {
            case 0x13:
                fields_.push_back(true);
                ++instructions_;
                return;
            case 0x14:
                if (!fields_.empty() && fields_.back()) {
                    fields_.back() = false;
                    --instructions_;
                }
                return;
            case 0x15:
                if (!fields_.empty()) {
                    if (fields_.back()) --instructions_;
                    fields_.pop_back();
                }
                return;
            default:
                break;
        }
        const bool cell = c == 0x07;
        const bool row_end = cell && last_was_cell_;
        last_was_cell_ = cell && !row_end;
        if (instructions_ > 0) return;
        switch (c) {
            case 0x0D:  // paragraph mark
            case 0x0B:  // line break
            case 0x0C:  // page or section break
            case 0x0E:  // column break
                out_.push_back('\n');
                return;
            case 0x07:  // cell mark; a second one in a row ends the table row
                out_.push_back(row_end ? '\n' : '\t');
                return;
            case 0x09:
                out_.push_back('\t');
                return;
            case 0x1E:  // non-breaking hyphen
                append_utf8(out_, U'\u2011');
                return;
            case 0x1F:  // optional hyphen: only where a word may break
            case 0xAD:  // soft hyphen, the same
                return;
            default:
                break;
        }
        // Other controls are anchors (pictures 0x01, note references 0x02,
        // separators 0x03/0x04, comment marks 0x05, drawn objects 0x08) with
        // no text of their own.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return;
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        append_utf8(out_, c);
    }
    void put_utf16(char16_t unit, char16_t next, bool& consumed_next) {
        consumed_next = false;
        if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            put(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (next - 0xDC00));
            consumed_next = true;
            return;
        }
        put(unit);
    }
    std::string take() {
        fields_.clear();
        instructions_ = 0;
        last_was_cell_ = false;
        return std::move(out_);
    }

private:
    std::string out_;
    std::vector<bool> fields_;      // per open field: is its instruction being read?
    std::size_t instructions_ = 0;  // fields whose instruction is being read
    bool last_was_cell_ = false;
};

// windows-1252 of one byte (the 8-bit pieces' encoding).
char32_t cp1252(std::uint8_t b) {
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    return (b >= 0x80 && b <= 0x9F) ? char32_t{kHigh[b - 0x80]} : char32_t{b};
}

// Byte ranges of `word` whose characters are tracked deletions: runs whose
// character properties (the CHPX pages the PlcfBteChpx points at) turn on
// sprmCFRMarkDel. Sorted and disjoint. Pages outside the streams and
// malformed properties are skipped; a document without them has none.
using FcRanges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

bool marks_deletion(Bytes grpprl) {
    std::size_t pos = 0;
    while (grpprl.size() - pos >= 2) {
        const std::uint16_t sprm = read_u16le(grpprl, pos);
        pos += 2;
        std::size_t operand = 0;
        switch ((sprm >> 13) & 7) {
            case 0:
            case 1:
                operand = 1;
                break;
            case 2:
            case 4:
            case 5:
                operand = 2;
                break;
            case 3:
                operand = 4;
                break;
            case 7:
                operand = 3;
                break;
            default:  // variable: a size byte first
                if (pos >= grpprl.size()) return false;
                operand = 1 + grpprl[pos];
                break;
        }
        if (operand > grpprl.size() - pos) return false;
        // 1 sets the mark; 0x81 takes the style's opposite, which is unmarked.
        if (sprm == kSprmCFRMarkDel && (grpprl[pos] == 1 || grpprl[pos] == 0x81)) return true;
        pos += operand;
    }
    return false;
}

FcRanges deleted_ranges(Bytes word, Bytes table) {
    FcRanges out;
    if (word.size() < kFcPlcfBteChpx + 8) return out;
    const std::uint32_t fc = read_u32le(word, kFcPlcfBteChpx);
    const std::uint32_t lcb = read_u32le(word, kFcPlcfBteChpx + 4);
    if (lcb < 12 || fc > table.size() || lcb > table.size() - fc) return out;
    const Bytes plc = table.subspan(fc, lcb);
    const std::size_t pages = (plc.size() - 4) / 8;
    for (std::size_t i = 0; i < pages; ++i) {
        const std::uint64_t pn = read_u32le(plc, 4 * (pages + 1) + 4 * i) & 0x3FFFFF;
        if (pn * kFkpSize > word.size() || word.size() - pn * kFkpSize < kFkpSize) continue;
        const Bytes page = word.subspan(static_cast<std::size_t>(pn * kFkpSize), kFkpSize);
        const std::size_t runs = page[kFkpSize - 1];
        if (4 * (runs + 1) + runs > kFkpSize - 1) continue;
        for (std::size_t r = 0; r < runs; ++r) {
            const std::size_t at = std::size_t{page[4 * (runs + 1) + r]} * 2;
            if (at == 0 || at >= kFkpSize - 1) continue;
            const std::size_t cb = page[at];
            if (cb > kFkpSize - 1 - at - 1) continue;
            if (!marks_deletion(page.subspan(at + 1, cb))) continue;
            const std::uint32_t begin = read_u32le(page, 4 * r);
            const std::uint32_t end = read_u32le(page, 4 * (r + 1));
            if (end > begin) out.emplace_back(begin, end);
        }
    }
    std::sort(out.begin(), out.end());
    FcRanges merged;
    for (const auto& range : out) {
        if (!merged.empty() && range.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, range.second);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

bool in_ranges(const FcRanges& ranges, std::uint64_t fc) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), fc,
                               [](std::uint64_t v, const auto& r) { return v < r.first; });
    return it != ranges.begin() && fc < std::prev(it)->second;
}

}  // namespace

DocFib read_doc_fib(Bytes word) {
    DocFib fib;
    if (word.size() < kFcClx + 8 || read_u16le(word, 0) != kWordIdent) return fib;
    const std::uint16_t flags = read_u16le(word, kFibFlags);
    fib.encrypted = flags & 0x0100;
    fib.table1 = flags & 0x0200;
    fib.word97 = read_u16le(word, 2) >= kWord97Fib;
    return fib;
}

Result<DocPieceText> doc_piece_text(Bytes word, Bytes table) {
    const DocFib fib = read_doc_fib(word);
    if (!fib.word97) return make_error("no Word 97 file information block");
    const std::uint32_t fc_clx = read_u32le(word, kFcClx);
    const std::uint32_t lcb_clx = read_u32le(word, kFcClx + 4);
    if (lcb_clx == 0 || fc_clx > table.size() || lcb_clx > table.size() - fc_clx) {
        return make_error("the piece table lies outside the table stream");
    }
    const Bytes clx = table.subspan(fc_clx, lcb_clx);

    // Skip the property modifiers (Prc: 0x01, 16-bit size, bytes) to the
    // piece table (Pcdt: 0x02, 32-bit size, PlcPcd).
    std::size_t pos = 0;
    Bytes plc;
    while (pos < clx.size()) {
        if (clx[pos] == 0x01 && clx.size() - pos >= 3) {
            pos += 3 + read_u16le(clx, pos + 1);
        } else if (clx[pos] == 0x02 && clx.size() - pos >= 5) {
            const std::uint32_t lcb = read_u32le(clx, pos + 1);
            if (lcb > clx.size() - pos - 5) return make_error("the piece table is cut short");
            plc = clx.subspan(pos + 5, lcb);
            break;
        } else {
            return make_error("the piece table is malformed");
        }
    }
    if (plc.size() < 16) return make_error("the piece table is missing");

    DocPieceText result;
    const std::size_t count = (plc.size() - 4) / 12;
    std::vector<Piece> pieces;
    pieces.reserve(count);
    bool disordered = false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t begin = read_u32le(plc, 4 * i);
        const std::uint32_t end = read_u32le(plc, 4 * (i + 1));
        const std::uint32_t raw_fc = read_u32le(plc, 4 * (count + 1) + 8 * i + 2);
        if (end <= begin || (!pieces.empty() && begin < pieces.back().cp_end)) {
            disordered = true;
            continue;
        }
        const bool compressed = raw_fc & 0x40000000u;
        const std::uint32_t fc = compressed ? (raw_fc & 0x3FFFFFFFu) / 2 : raw_fc & 0x3FFFFFFFu;
        pieces.push_back({begin, end, fc, compressed});
    }
    if (disordered)
        result.notes.push_back(corrupt_note("doc piece table: pieces out of order skipped"));

    // Character positions of the stories: begin[0] is the main text, begin[i]
    // for i >= 1 the subdocument of kStoryCounts[i - 1]; each ends where the
    // next begins.
    std::array<std::uint64_t, 8> begin{};
    begin[1] = read_u32le(word, kCcpText);
    for (std::size_t i = 0; i < kStoryCounts.size(); ++i) {
        begin[i + 2] = begin[i + 1] + read_u32le(word, kStoryCounts[i]);
    }

    // Tracked deletions are no longer part of the document a reader sees.
    const FcRanges deleted = deleted_ranges(word, table);
    std::size_t budget = word.size();  // no more characters than stored bytes
    bool cut = false;
    auto read_range = [&](std::uint64_t from, std::uint64_t to) {
        StoryWriter writer;
        for (const Piece& piece : pieces) {
            const std::uint64_t lo = std::max<std::uint64_t>(from, piece.cp_begin);
            const std::uint64_t hi = std::min<std::uint64_t>(to, piece.cp_end);
            if (lo >= hi) continue;
            const std::uint64_t width = piece.compressed ? 1 : 2;
            const std::uint64_t start = piece.fc + (lo - piece.cp_begin) * width;
            std::uint64_t chars = hi - lo;
            if (start >= word.size()) {
                cut = true;
                continue;
            }
            if (chars > (word.size() - start) / width) {
                chars = (word.size() - start) / width;
                cut = true;
            }
            if (chars > budget) {
                chars = budget;
                cut = true;
            }
            budget -= static_cast<std::size_t>(chars);
            const std::size_t base = static_cast<std::size_t>(start);
            if (piece.compressed) {
                for (std::size_t k = 0; k < chars; ++k) {
                    if (!deleted.empty() && in_ranges(deleted, base + k)) continue;
                    writer.put(cp1252(word[base + k]));
                }
            } else {
                for (std::size_t k = 0; k < chars; ++k) {
                    if (!deleted.empty() && in_ranges(deleted, base + 2 * k)) continue;
                    const auto unit = static_cast<char16_t>(read_u16le(word, base + 2 * k));
                    const char16_t next =
                        k + 1 < chars ? static_cast<char16_t>(read_u16le(word, base + 2 * k + 2))
                                      : char16_t{0};
                    bool consumed = false;
                    writer.put_utf16(unit, next, consumed);
                    if (consumed) ++k;
                }
            }
        }
        return writer.take();
    };

    std::string out = std::string(trim_unicode(read_range(begin[0], begin[1])));
    for (std::size_t story : kStoryOutput) {
        const std::uint64_t from = begin[story + 1];
        const std::uint64_t to = begin[story + 2];
        if (to <= from) continue;
        const std::string text(trim_unicode(read_range(from, to)));
        if (text.empty()) continue;
        if (!out.empty()) out.append("\n\n");
        out.append(text);
    }
    if (cut)
        result.notes.push_back(
            corrupt_note("doc piece table: pieces beyond the document stream cut short"));
    result.text = std::move(out);
    return result;
}

}  // namespace corvel::office
