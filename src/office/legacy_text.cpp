/*
 * Holds the shared helpers of the legacy readers: stream reading with error text, 8-bit decoding
 * by byte-order mark, line normalizing, and a byte scanner that recovers text-like runs from
 * binary data. `scan_text_runs` makes three passes over the same bytes: UTF-16LE at even offsets,
 * at odd offsets, and 8-bit runs. Each run of at least `kMinRunBytes` is normalized, then kept
 * only if `looks_like_text` accepts it. Overlapping or duplicate candidates are left for callers
 * to remove.
 */
#include "office/legacy_text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/unicode.h"

namespace corvel::office {

Result<std::vector<std::uint8_t>> read_stream(const CompoundFile& file, std::string_view name,
                                              std::size_t max_size) {
    // A missing or unopenable stream reports "open stream", while read failures and oversized
    // streams report "read stream".
    CfbStreamRead read = file.read_stream(name, max_size);
    switch (read.status) {
        case CfbStreamRead::Status::ok:
            return std::move(read.data);
        case CfbStreamRead::Status::not_found:
        case CfbStreamRead::Status::open_failed:
            return make_error(fmt::format("open stream {} error: {}", name, read.reason));
        case CfbStreamRead::Status::read_failed:
        case CfbStreamRead::Status::too_large:
            break;
    }
    return make_error(fmt::format("read stream {} error: {}", name, read.reason));
}

// A byte-order mark selects UTF-8, UTF-16LE or UTF-16BE, and the mark itself is dropped. Without
// one, the bytes are read as Windows-1252.
std::string decode_8bit_text(Bytes bytes) {
    if (bytes.size() > 2 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        return decode_utf8_lossy(bytes.subspan(3));
    }
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        return decode_utf16le(bytes.subspan(2));
    }
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
        return decode_utf16be(bytes.subspan(2));
    }
    return decode_windows1252(bytes);
}

namespace {
std::string_view strip_nul(std::string_view s) {
    while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
    return s;
}
}  // namespace

std::string decode_utf16le_text(Bytes bytes) {
    // NULs are removed only at the ends; NULs inside the text stay.
    return std::string(strip_nul(decode_utf16le(bytes)));
}

std::string normalize_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // Using `<=` runs the loop once more after the last break, so the final segment is handled. CR
    // and LF each end a line; the empty piece between them in CRLF is trimmed away and dropped.
    // For example, "  a\r\n\r\nb\0" gives "a\nb".
    while (pos <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim_unicode(strip_nul(text.substr(pos, end - pos)));
        if (!line.empty()) {
            if (!out.empty()) out.push_back('\n');
            out.append(line);
        }
        pos = end + 1;
    }
    return out;
}

bool is_alphanumeric_cp(char32_t cp) {
    // ASCII letters and digits are settled without ICU; other code points count if alphabetic or
    // any kind of number.
    if (cp < 0x80) {
        return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    }
    const auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const int8_t type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool looks_like_text(std::string_view text) {
    if (is_blank(text)) return false;
    std::size_t alnum = 0;
    std::size_t printable = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = next_code_point(text, pos);
        if (is_alphanumeric_cp(cp)) ++alnum;
        if (cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F))) {
            ++printable;
        }
    }
    // Needs at least 3 alphanumeric code points, and printable code points at least half the byte
    // length. For example, a 10-byte run needs 5 printable code points.
    return alnum >= 3 && 2 * printable >= text.size();
}

namespace {

// Surrogates are rejected, so non-BMP text breaks a run, as do C0 controls other than tab, LF and
// CR. Latin-1 and Latin Extended are accepted outright; other units need to be alphanumeric.
bool is_text_unit(char16_t u) {
    if (u == '\t' || u == '\n' || u == '\r' || u == ' ') return true;
    if (u >= 0x21 && u <= 0x7E) return true;
    if (u >= 0xA0 && u <= 0x24F) return true;
    if (u >= 0xD800 && u <= 0xDFFF) return false;
    if (u < 0x80) return false;
    return is_alphanumeric_cp(u);
}

bool is_text_byte(std::uint8_t b) {
    // Every high byte passes here; the run is later decoded as a whole by `decode_8bit_text`.
    return b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x20 && b <= 0x7E) || b >= 0x80;
}

// For UTF-16 runs this counts UTF-8 bytes of the decoded run; for 8-bit runs it counts raw bytes.
constexpr std::size_t kMinRunBytes = 8;

void keep_if_text(std::vector<std::string>& out, std::string_view run) {
    std::string line = normalize_text(run);
    if (looks_like_text(line)) out.push_back(std::move(line));
}

void scan_utf16(Bytes bytes, std::size_t start, std::vector<std::string>& out) {
    std::string run;
    for (std::size_t i = start; i + 1 < bytes.size(); i += 2) {
        const auto u = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (is_text_unit(u)) {
            // CR becomes LF so that `normalize_text` splits the run into lines.
            append_utf8(run, u == '\r' ? U'\n' : char32_t{u});
            continue;
        }
        if (run.size() >= kMinRunBytes) keep_if_text(out, run);
        run.clear();
    }
    if (run.size() >= kMinRunBytes) keep_if_text(out, run);
}

void scan_8bit(Bytes bytes, std::vector<std::string>& out) {
    std::size_t begin = 0;
    // The extra step at `i == size` flushes a run reaching the end of the data. Then `begin` moves
    // past the byte that ended the run.
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        if (i < bytes.size() && is_text_byte(bytes[i])) continue;
        if (i - begin >= kMinRunBytes)
            keep_if_text(out, decode_8bit_text(bytes.subspan(begin, i - begin)));
        begin = i + 1;
    }
}

}  // namespace

std::vector<std::string> scan_text_runs(Bytes bytes) {
    std::vector<std::string> out;
    // Scanning from both offsets finds UTF-16 text whichever byte alignment it starts on.
    scan_utf16(bytes, 0, out);
    scan_utf16(bytes, 1, out);
    scan_8bit(bytes, out);
    return out;
}

}  // namespace corvel::office
