// Excel 97-2003 workbook text: a walk over the BIFF8 records of the
// `Workbook` (or `Book`) stream that keeps only sheet names, shared strings
// and cell values.
#include <fmt/format.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

#include "base/unicode.h"
#include "office/cell_format.h"
#include "office/legacy_office.h"
#include "office/legacy_text.h"

namespace corvel::office {

namespace {

// Record type numbers of the BIFF8 records the walk acts on; a record of any other type reaches
// the default branch and is skipped whole.
constexpr std::uint16_t kBof = 0x0809;
constexpr std::uint16_t kEof = 0x000A;
constexpr std::uint16_t kBoundSheet = 0x0085;
constexpr std::uint16_t kSst = 0x00FC;
constexpr std::uint16_t kContinue = 0x003C;
constexpr std::uint16_t kLabelSst = 0x00FD;
constexpr std::uint16_t kLabel = 0x0204;
constexpr std::uint16_t kNumber = 0x0203;
constexpr std::uint16_t kRk = 0x027E;
constexpr std::uint16_t kMulRk = 0x00BD;
constexpr std::uint16_t kFormula = 0x0006;
constexpr std::uint16_t kBoolErr = 0x0205;
constexpr std::uint16_t kString = 0x0207;
constexpr std::uint16_t kFormat = 0x041E;
constexpr std::uint16_t kXf = 0x00E0;
constexpr std::uint16_t kDateMode = 0x0022;
constexpr std::uint16_t kFilePass = 0x002F;
// Not a record type: the substream type in the second field of a BOF body, which marks the start
// of a worksheet.
constexpr std::uint16_t kWorksheet = 0x0010;

// Reads the 8 bytes at `at` as a little-endian IEEE double. Bytes are shifted in from index 7
// down, so byte `at` ends lowest whatever the host byte order. The caller must make sure `at + 8`
// fits; the cell records check for a size of at least 14 before reading at 6.
double f64(Bytes b, std::size_t at) {
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | b[at + static_cast<std::size_t>(i)];
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// An RK value packs a number into 32 bits. Bit 1 set means the upper 30 bits are a signed integer;
// clear means they are the top 30 bits of a double. Bit 0 set divides the result by 100. Example:
// 0x192 has bit 1 set, so 402 >> 2 = 100; 0x193 gives 100 / 100 = 1.0.
double decode_rk(std::uint32_t v) {
    double d;
    if (v & 0x2) {
        d = static_cast<double>(static_cast<std::int32_t>(v) >> 2);
    } else {
        // Clearing the two flag bits and moving the rest to the high half leaves the low 34 bits
        // of the double zero.
        const std::uint64_t bits = static_cast<std::uint64_t>(v & ~std::uint32_t{3}) << 32;
        std::memcpy(&d, &bits, sizeof d);
    }
    if (v & 0x1) d /= 100.0;
    return d;
}

// The shared-string table. The bodies of the SST record and the CONTINUE
// records after it form one buffer; `breaks` holds the buffer offsets where
// each CONTINUE body starts. Excel splits a long string's characters across
// records and then starts the next record with a fresh option byte (its
// bit 0 tells whether the rest is 8-bit or 16-bit), so a boundary that falls
// inside a character array is stepped over with that byte read. Everything
// else (string headers, formatting runs, extension data) is read as one
// continuous sequence.
std::vector<std::string> read_shared_strings(Bytes buf, const std::vector<std::size_t>& breaks) {
    std::vector<std::string> table;
    // The first 8 bytes of the SST body come before the first string and are not used. Strings are
    // read until the data runs out, not up to a stored count.
    if (buf.size() < 8) return table;
    std::size_t pos = 8;
    std::size_t next_break = 0;  // index into breaks of the first break >= the read position
    // `next_break` only moves forward, so this relies on read positions rising from call to call.
    // With no break at or after `p`, the end of the buffer is the segment's end.
    auto break_at_or_after = [&](std::size_t p) {
        while (next_break < breaks.size() && breaks[next_break] < p) ++next_break;
        return next_break < breaks.size() ? breaks[next_break] : buf.size();
    };
    // Each string header needs at least its 2-byte character count and its option byte.
    while (buf.size() - pos >= 3) {
        const std::uint16_t count = read_u16le(buf, pos);
        const std::uint8_t options = buf[pos + 2];
        std::size_t p = pos + 3;
        std::size_t runs = 0;
        std::uint64_t ext = 0;
        // Bit 3 announces a 16-bit count of formatting runs and bit 2 a 32-bit size of extension
        // data. Both come before the characters and are skipped after them.
        if (options & 0x08) {
            if (buf.size() - p < 2) break;
            runs = read_u16le(buf, p);
            p += 2;
        }
        if (options & 0x04) {
            if (buf.size() - p < 4) break;
            ext = read_u32le(buf, p);
            p += 4;
        }
        bool wide = options & 0x01;
        std::size_t remaining = count;
        std::string text;
        bool complete = true;
        bool first_segment = true;
        while (remaining > 0) {
            const std::size_t seg_end = break_at_or_after(p);
            const std::size_t unit = wide ? 2 : 1;
            // Only whole characters are taken from a segment. Example: wide text, 5 bytes left
            // before the break and 10 characters remaining gives take = 2 (4 bytes). The stray
            // byte then leaves p != seg_end, and the string counts as incomplete.
            const std::size_t take = std::min(remaining, (seg_end - p) / unit);
            if (take > 0) {
                const Bytes chars = buf.subspan(p, take * unit);
                std::string piece = wide ? decode_utf16le_text(chars) : decode_8bit_text(chars);
                if (first_segment) {
                    text = std::move(piece);
                } else {
                    text += piece;
                }
                first_segment = false;
                p += take * unit;
                remaining -= take;
            }
            if (remaining == 0) break;
            // Two cases end the string unfinished: the segment ended at the buffer's end, or a
            // character straddled the break instead of the break falling between characters.
            if (seg_end >= buf.size() || p != seg_end) {
                complete = false;  // characters run past the data
                break;
            }
            wide = buf[p] & 0x01;  // the continuation's own option byte
            ++p;
        }
        // The first unreadable string ends the table. Strings read before it keep their indexes,
        // and cells that point past them show nothing.
        if (!complete) break;
        // Each run takes 4 bytes. The sum is computed in 64 bits so that a 32-bit extension size
        // cannot wrap the bounds check. The tail is skipped without regard to breaks.
        const std::uint64_t tail = static_cast<std::uint64_t>(runs) * 4 + ext;
        if (tail > buf.size() - p) break;
        p += static_cast<std::size_t>(tail);
        table.push_back(normalize_text(text));
        pos = p;
    }
    return table;
}

// Cells keyed by row, then column. The ordered maps put the output in row and column order
// whatever order the records arrive in, and a second value for a cell replaces the first.
struct Sheet {
    std::string name;
    std::map<std::uint32_t, std::map<std::uint16_t, std::string>> rows;
};

// Collects what the record walk finds. It needs the globals (sheet names, shared strings, formats,
// XFs, date mode) before the cells that use them, which is the order a BIFF8 stream stores them
// in.
class Workbook {
public:
    // The k-th worksheet BOF takes the k-th BOUNDSHEET name. Example: a third worksheet when only
    // two names were read is called "Sheet3".
    void begin_sheet() {
        const std::size_t k = sheets_.size();
        Sheet sheet;
        sheet.name = k < names_.size() ? names_[k] : fmt::format("Sheet{}", k + 1);
        sheets_.push_back(std::move(sheet));
        in_sheet_ = true;
    }
    // Any EOF clears the flag, so cell records outside a worksheet substream (for instance in a
    // chart's substream) are dropped by `store`.
    void end_substream() { in_sheet_ = false; }
    bool in_sheet() const { return in_sheet_; }
    void add_name(std::string name) { names_.push_back(std::move(name)); }
    void set_strings(std::vector<std::string> strings) { strings_ = std::move(strings); }
    // An index past the table yields an empty string, which `store` then drops as blank.
    const std::string& string_at(std::uint32_t index) const {
        static const std::string empty;
        return index < strings_.size() ? strings_[index] : empty;
    }

    // Number formats: FORMAT records give the codes of custom formats, the
    // XF records (cell and style formats in one list, which cells index)
    // name the format each cell uses, DATEMODE picks the 1904 date system.
    void add_format(std::uint16_t id, std::string code) { formats_[id] = std::move(code); }
    // XF records are indexed by their position, so each must be added, in order, to keep the
    // indexes that cells use aligned.
    void add_xf(std::uint16_t format_id) { xfs_.push_back(format_id); }
    void set_date1904(bool on) { date1904_ = on; }

    // An XF index outside the table, for example before any XF record was read, shows the number
    // in general form.
    std::string number_text(double value, std::uint16_t xf) const {
        if (xf >= xfs_.size()) return format_general(value);
        // Parsed once per format, for the many cells that share it.
        const std::uint16_t id = xfs_[xf];
        // The parse is cached by format id. A FORMAT record that arrives after a cell already used
        // its id does not replace the cached parse; `mutable` lets this const method fill the
        // cache.
        auto [it, added] = parsed_.try_emplace(id);
        if (added) {
            const auto code = formats_.find(id);
            it->second = NumberFormat(code == formats_.end() ? builtin_number_format(id)
                                                             : std::string_view(code->second));
        }
        return it->second.show(value, date1904_);
    }

    // A formula whose result is text stores it in the STRING record that
    // follows the FORMULA record (after any shared-formula records).
    void expect_string(std::uint32_t row, std::uint16_t col) {
        // Only one result can be pending; a later text-result FORMULA replaces an earlier one that
        // got no STRING.
        pending_ = in_sheet_;
        pending_row_ = row;
        pending_col_ = col;
    }
    void string_result(std::string_view text) {
        // A STRING with nothing pending is ignored, and each pending result takes at most one
        // STRING.
        if (pending_) store(pending_row_, pending_col_, text);
        pending_ = false;
    }

    void store(std::uint32_t row, std::uint16_t col, std::string_view text) {
        // Blank values are never stored, so an empty cell takes no place in its row's line.
        if (!in_sheet_ || sheets_.empty() || is_blank(text)) return;
        sheets_.back().rows[row][col] = normalize_text(text);
    }

    // Writes each sheet's name on its own line, then one line per row with its cells joined by
    // tabs. Columns with no stored value leave no gap, so cells can shift left. The name line is
    // written even for a sheet with no cells.
    std::string text() const {
        std::string out;
        for (const Sheet& sheet : sheets_) {
            out += sheet.name;
            out += '\n';
            for (const auto& [row, cells] : sheet.rows) {
                std::string line;
                bool first = true;
                for (const auto& [col, cell] : cells) {
                    if (!first) line += '\t';
                    line += cell;
                    first = false;
                }
                if (is_blank(line)) continue;
                out += line;
                out += '\n';
            }
        }
        return normalize_text(out);
    }

private:
    // Sheet names from BOUNDSHEET records, in record order.
    std::vector<std::string> names_;
    std::vector<std::string> strings_;
    std::vector<Sheet> sheets_;
    std::map<std::uint16_t, std::string> formats_;
    // The format id of each XF record, by XF index.
    std::vector<std::uint16_t> xfs_;
    // Parsed formats by format id, filled lazily by `number_text`.
    mutable std::map<std::uint16_t, NumberFormat> parsed_;
    bool date1904_ = false;
    bool in_sheet_ = false;
    // Set by `expect_string` for the cell whose text result the next STRING record holds.
    bool pending_ = false;
    std::uint32_t pending_row_ = 0;
    std::uint16_t pending_col_ = 0;
};

// A BIFF8 unicode string at `at`: 16-bit count, option byte, characters
// (8-bit or UTF-16 by bit 0). Empty when it does not fit.
std::string unicode_string(Bytes body, std::size_t at) {
    // At least the count and the option byte must fit before anything is read.
    if (body.size() < at + 3) return {};
    const std::size_t count = read_u16le(body, at);
    const bool wide = body[at + 2] & 0x01;
    const std::size_t bytes = wide ? 2 * count : count;
    // The subtraction cannot wrap, since `at + 3` was checked to fit.
    if (body.size() - at - 3 < bytes) return {};
    const Bytes chars = body.subspan(at + 3, bytes);
    return wide ? decode_utf16le_text(chars) : decode_8bit_text(chars);
}

// BOUNDSHEET body: stream offset and sheet type in bytes 0-5, a 1-byte character count at 6, the
// option byte at 7 and the characters from 8. The caller checks the size first with
// `sheet_name_fits`. Wide names stop at a NUL unit and drop surrogate units, so characters beyond
// the BMP are lost.
std::string sheet_name(Bytes body) {
    const std::size_t count = body[6];
    const std::uint8_t options = body[7];
    std::string name;
    if (options & 0x01) {
        if (body.size() < 8 + 2 * count) return {};
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint16_t unit = read_u16le(body, 8 + 2 * i);
            if (unit == 0) break;
            if (unit >= 0xD800 && unit <= 0xDFFF) continue;
            append_utf8(name, unit);
        }
    } else {
        if (body.size() < 8 + count) return {};
        name = decode_8bit_text(body.subspan(8, count));
    }
    return std::string(trim_unicode(name));
}

// Only called once the body is known to hold at least 8 bytes, so bytes 6 and 7 exist.
bool sheet_name_fits(Bytes body) {
    const std::size_t count = body[6];
    return body.size() >= 8 + ((body[7] & 0x01) ? 2 * count : count);
}

}  // namespace

std::string format_xls_number(double value) { return format_number(value); }

// Walks the records in stream order. A record whose stated size runs past the stream ends the
// walk, and what was gathered up to then is still turned into text.
Result<std::string> xls_workbook_text(Bytes stream) {
    Workbook book;
    std::size_t pos = 0;
    // Each record is a 2-byte type and a 2-byte body size, followed by the body.
    while (stream.size() - pos >= 4) {
        const std::uint16_t type = read_u16le(stream, pos);
        const std::size_t size = read_u16le(stream, pos + 2);
        if (stream.size() - pos - 4 < size) break;
        const Bytes body = stream.subspan(pos + 4, size);
        pos += 4 + size;

        // Cell records start with row, column and XF index. The lambdas read only when called,
        // which comes after each case's size check.
        auto row = [&] { return static_cast<std::uint32_t>(read_u16le(body, 0)); };
        auto col = [&] { return read_u16le(body, 2); };
        auto xf = [&] { return read_u16le(body, 4); };
        switch (type) {
            case kFilePass:
                // Everything after it is enciphered; what would be read is noise.
                return make_error(ErrorKind::encrypted, "xls encrypted: password required");
            case kBof:
                // Only a worksheet BOF opens a sheet. The globals and other substreams open none,
                // so their cell-like records store nothing.
                if (size >= 4 && read_u16le(body, 2) == kWorksheet) {
                    book.begin_sheet();
                }
                break;
            case kEof:
                book.end_substream();
                break;
            case kBoundSheet:
                if (size >= 8 && sheet_name_fits(body)) book.add_name(sheet_name(body));
                break;
            // The CONTINUE records that follow are consumed here, and `pos` moves past them so the
            // main loop never sees them. Example: a 8224-byte SST body and one 300-byte CONTINUE
            // give a 8524-byte buffer with breaks {8224}.
            case kSst: {
                std::vector<std::uint8_t> buffer(body.begin(), body.end());
                std::vector<std::size_t> breaks;
                while (stream.size() - pos >= 4 && read_u16le(stream, pos) == kContinue) {
                    const std::size_t csize = read_u16le(stream, pos + 2);
                    if (stream.size() - pos - 4 < csize) break;
                    breaks.push_back(buffer.size());
                    buffer.insert(buffer.end(),
                                  stream.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                                  stream.begin() + static_cast<std::ptrdiff_t>(pos + 4 + csize));
                    pos += 4 + csize;
                }
                book.set_strings(read_shared_strings(buffer, breaks));
                break;
            }
            case kLabelSst:
                // Row, column and XF, then the 32-bit string index at offset 6.
                if (size >= 10) book.store(row(), col(), book.string_at(read_u32le(body, 6)));
                break;
            case kLabel:
                // A 16-bit count at 6, the option byte at 8, the characters from 9.
                if (size >= 9) {
                    const std::size_t count = read_u16le(body, 6);
                    const bool wide = body[8] & 0x01;
                    const std::size_t bytes = wide ? 2 * count : count;
                    if (size < 9 + bytes) break;
                    const Bytes chars = body.subspan(9, bytes);
                    book.store(row(), col(),
                               wide ? decode_utf16le_text(chars) : decode_8bit_text(chars));
                }
                break;
            case kNumber:
                // The 8-byte double sits at offset 6, hence 14 bytes.
                if (size >= 14) book.store(row(), col(), book.number_text(f64(body, 6), xf()));
                break;
            case kRk:
                if (size >= 10) {
                    book.store(row(), col(),
                               book.number_text(decode_rk(read_u32le(body, 6)), xf()));
                }
                break;
            case kFormat:
                // A format code that does not fit reads as empty and is stored for its id all the
                // same.
                if (size >= 2) book.add_format(read_u16le(body, 0), unicode_string(body, 2));
                break;
            case kXf:
                // The format id is the XF record's second 16-bit field.
                if (size >= 4) book.add_xf(read_u16le(body, 2));
                break;
            case kDateMode:
                if (size >= 2) book.set_date1904(read_u16le(body, 0) != 0);
                break;
            case kString:
                // A STRING body is a bare unicode string from offset 0.
                book.string_result(unicode_string(body, 0));
                break;
            case kMulRk:
                // Row and first column, then 6-byte entries (XF, RK), then the last column in the
                // final 2 bytes. The entry count is capped by what fits: a 24-byte body holds (24
                // - 6) / 6 = 3 entries. If the last column is below the first, one entry is read.
                if (size >= 6 && book.in_sheet()) {
                    const std::uint16_t first = read_u16le(body, 2);
                    const std::uint16_t last = read_u16le(body, size - 2);
                    std::size_t entries = last >= first ? std::size_t{last} - first + 1 : 1;
                    entries = std::min(entries, (size - 2 - 4) / 6);
                    for (std::size_t i = 0; i < entries; ++i) {
                        const double v = decode_rk(read_u32le(body, 4 + 6 * i + 2));
                        book.store(row(), static_cast<std::uint16_t>(first + i),
                                   book.number_text(v, read_u16le(body, 4 + 6 * i)));
                    }
                }
                break;
            case kFormula:
                // Results that are not numbers carry 0xFFFF in their top
                // bytes and a type in the first: 0 text (in the STRING
                // record that follows), 1 boolean, 2 error, 3 empty text.
                if (size < 14) break;
                // Any other value in bytes 12-13 makes bytes 6-13 the double result. Type 3 (empty
                // text) has no branch and stores nothing.
                if (!(body[12] == 0xFF && body[13] == 0xFF)) {
                    book.store(row(), col(), book.number_text(f64(body, 6), xf()));
                } else if (body[6] == 0) {
                    book.expect_string(row(), col());
                } else if (body[6] == 1) {
                    book.store(row(), col(), body[8] ? "TRUE" : "FALSE");
                } else if (body[6] == 2) {
                    book.store(row(), col(), error_code_name(body[8]));
                }
                break;
            case kBoolErr:
                // Byte 6 is the value and byte 7 a flag: set means the value is an error code,
                // clear means a boolean.
                if (size >= 8) {
                    const std::uint8_t value = body[6];
                    const std::string text =
                        body[7] ? error_code_name(value) : std::string(value ? "TRUE" : "FALSE");
                    book.store(row(), col(), text);
                }
                break;
            default:
                break;
        }
    }
    std::string text = book.text();
    // An empty result is reported as a failure rather than returned as empty text.
    if (text.empty()) return make_error("xls extraction produced no text");
    return text;
}

// The workbook stream is looked up as "Workbook" and then as "Book". If neither can be read, the
// failure from the "Book" attempt is returned.
Result<std::string> extract_xls_text(const CompoundFile& file, std::size_t max_stream) {
    auto stream = read_stream(file, "Workbook", max_stream);
    if (!stream) stream = read_stream(file, "Book", max_stream);
    if (!stream) return stream.failure();
    return xls_workbook_text(*stream);
}

}  // namespace corvel::office
