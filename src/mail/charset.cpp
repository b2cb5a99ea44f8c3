/*
 * Turns bytes into UTF-8 text by choosing a charset from a label, an HTML meta declaration, or the
 * bytes themselves. sniff_and_decode runs a fixed chain: byte-order mark, NUL placement for UTF-32
 * and UTF-16, ISO-2022 escapes, strict UTF-8, then detect_legacy_charset, and finally
 * windows-1252. detect_legacy_charset weighs uchardet's answer against ICU's detector.
 * decode_labelled_text tries a cleaned label through convert_charset and otherwise falls back to
 * that chain, adding notes for unknown labels and guesses. decode_html_bytes picks the transport
 * label, the document's declaration or no label before calling it.
 */
#include "mail/charset.h"

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/native_library.h"
#include "base/unicode.h"
#include "mail/codepage.h"

namespace corvel {

namespace {

// Detectors and the NUL census look at a sample: a few kilobytes decide,
// and a large file is not scanned twice.
constexpr std::size_t kSample = 64 * 1024;
// unicode_form_from_nuls reads at most this many bytes, rounded down to whole groups of four.
constexpr std::size_t kNulSample = 4096;

// ICU's charset detector lives in libicui18n, which nothing else here
// calls: it is opened on first use rather than linked, sparing every start
// the binding of its several hundred symbols. ICU puts its version in the
// names of its entry points (ucsdet_open_72); its own macros give them.
#define CORVEL_ICU_NAME_TEXT(name) #name
// The two-level form expands the argument before stringizing, so a name ICU renames to a versioned
// symbol becomes that symbol's text rather than the bare name.
#define CORVEL_ICU_NAME(name) CORVEL_ICU_NAME_TEXT(name)
// Function pointers typed from ICU's own declarations. Either all are set or all are null, and
// icu_guess checks only open to tell which.
struct DetectorApi {
    decltype(&::ucsdet_open) open = nullptr;
    decltype(&::ucsdet_close) close = nullptr;
    decltype(&::ucsdet_setText) set_text = nullptr;
    decltype(&::ucsdet_detect) detect = nullptr;
    decltype(&::ucsdet_getConfidence) confidence = nullptr;
    decltype(&::ucsdet_getName) name = nullptr;
};

// Empty entries when the library cannot be opened: no guess from ICU then.
const DetectorApi& detector_library() {
    // A function-local static: the library is opened and its symbols looked up once, on the first
    // call, and the language runs that initialisation once even with concurrent callers.
    static const DetectorApi api = [] {
        std::string error;
        // The file name carries ICU's major version, so a build against version 72 opens
        // libicui18n.so.72.
        void* library =
            open_native_library("libicui18n.so." CORVEL_ICU_NAME(U_ICU_VERSION_MAJOR_NUM), error);
        DetectorApi found;
        const char* missing = nullptr;
        // The && chain stops at the first symbol not found. That failure, like a missing library,
        // gives an all-null set rather than a partly filled one.
        if (library == nullptr ||
            !(find_native_entry(library, CORVEL_ICU_NAME(ucsdet_open), found.open, missing) &&
              find_native_entry(library, CORVEL_ICU_NAME(ucsdet_close), found.close, missing) &&
              find_native_entry(library, CORVEL_ICU_NAME(ucsdet_setText), found.set_text,
                                missing) &&
              find_native_entry(library, CORVEL_ICU_NAME(ucsdet_detect), found.detect, missing) &&
              find_native_entry(library, CORVEL_ICU_NAME(ucsdet_getConfidence), found.confidence,
                                missing) &&
              find_native_entry(library, CORVEL_ICU_NAME(ucsdet_getName), found.name, missing))) {
            return DetectorApi{};
        }
        return found;
    }();
    return api;
}

// A detector is only created after open succeeded, and unique_ptr calls this only for a non-null
// pointer, so close is set whenever it runs.
struct DetectorCloser {
    void operator()(UCharsetDetector* d) const { detector_library().close(d); }
};
struct UchardetCloser {
    void operator()(uchardet* u) const { uchardet_delete(u); }
};

// Compares the leading bytes with the prefix; input shorter than the prefix never matches.
bool starts_with(Bytes bytes, std::initializer_list<std::uint8_t> prefix) {
    if (bytes.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Length of `bytes` without an incomplete UTF-8 sequence at its end.
std::size_t complete_utf8_prefix(Bytes bytes) {
    const std::size_t n = bytes.size();
    // Walks back over at most three continuation bytes to find the last lead byte. With a tail E2
    // 82, 82 is a continuation, and E2 needs 3 bytes but has only 2, so n - 2 is returned. With E2
    // 82 AC the sequence is whole and n is returned.
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const std::uint8_t b = bytes[n - back];
        if ((b & 0xC0) != 0x80) {  // a lead byte (or ASCII)
            // need is the full sequence length announced by the lead byte; fewer bytes than that
            // from the lead onward means the tail is cut at the lead.
            const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            return need > back ? n - back : n;
        }
    }
    return n;
}

// The escape sequences that announce a 7-bit ISO-2022 text.
std::string iso2022_form(Bytes bytes) {
    const Bytes sample = bytes.first(std::min(bytes.size(), kSample));
    bool seven_bit = true;
    std::string form;
    for (std::size_t i = 0; i < sample.size(); ++i) {
        const std::uint8_t b = sample[i];
        // Any byte at or above 0x80 rules out ISO-2022, so the scan stops and the result is empty
        // even if an escape was already seen.
        if (b >= 0x80) {
            seven_bit = false;
            break;
        }
        // Only the first recognised escape sets the form. Later escapes are skipped, but the scan
        // still runs to the end of the sample to enforce the 7-bit rule.
        if (b != 0x1B || !form.empty() || i + 2 >= sample.size()) continue;
        const std::uint8_t a = sample[i + 1];
        const std::uint8_t c = sample[i + 2];
        if (a == '$' && (c == 'B' || c == '@' || c == '(')) {
            form = "ISO-2022-JP";
        } else if (a == '(' && (c == 'J' || c == 'I')) {
            form = "ISO-2022-JP";
        } else if (a == '$' && c == ')' && i + 3 < sample.size()) {
            const std::uint8_t d = sample[i + 3];
            if (d == 'C') form = "ISO-2022-KR";
            if (d == 'A' || d == 'G' || d == 'E') form = "ISO-2022-CN";
        } else if (a == '$' && c == '*') {
            form = "ISO-2022-CN";
        }
    }
    return seven_bit ? form : std::string();
}

// ASCII-only upper-casing, so detector names match the upper-case tables below whatever case they
// arrive in.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Answers that only say "a Latin alphabet" without telling which.
bool vague_latin(std::string_view name) {
    static constexpr std::array<std::string_view, 8> kVague = {
        "ISO-8859-1", "WINDOWS-1252", "ISO-8859-15", "ISO-8859-3",
        "ISO-8859-4", "ISO-8859-10",  "ISO-8859-13", "ISO-8859-16"};
    return std::find(kVague.begin(), kVague.end(), name) != kVague.end();
}

// Legacy supersets: what a mail client really wrote when it said the
// narrower name.
std::string superset(std::string name) {
    // The listed names get a lower-case windows name; all others come back unchanged in upper
    // case. detect_legacy_charset lower-cases both.
    if (name == "ISO-8859-1" || name == "ISO-8859-15" || name == "US-ASCII" || name == "ASCII")
        return "windows-1252";
    if (name == "ISO-8859-9") return "windows-1254";
    if (name == "TIS-620" || name == "ISO-8859-11") return "windows-874";
    return name;
}

struct IcuGuess {
    std::string name;
    int confidence = 0;
};

// Gives an empty name and zero confidence when the library is absent or any ICU step fails.
IcuGuess icu_guess(Bytes sample) {
    const DetectorApi& icu = detector_library();
    if (icu.open == nullptr) return {};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCharsetDetector, DetectorCloser> detector(icu.open(&status));
    if (U_FAILURE(status)) return {};
    // Status is threaded through set_text and detect, so a set_text failure is caught at the check
    // after detect. The only caller passes at most kSample bytes, which fits the int32_t ICU
    // takes.
    icu.set_text(detector.get(), reinterpret_cast<const char*>(sample.data()),
                 static_cast<int32_t>(sample.size()), &status);
    const UCharsetMatch* match = icu.detect(detector.get(), &status);
    if (U_FAILURE(status) || match == nullptr) return {};
    const int confidence = icu.confidence(match, &status);
    const char* name = icu.name(match, &status);
    if (U_FAILURE(status) || name == nullptr) return {};
    // ICU confidence runs from 0 to 100; the name is upper-cased for the comparisons in
    // pick_detector_answer.
    return {upper(name), confidence};
}

// Feeds the sample in one call and ends the stream with uchardet_data_end before asking. A
// non-zero return from handle_data or a null name yields an empty string.
std::string uchardet_guess(Bytes sample) {
    std::unique_ptr<uchardet, UchardetCloser> detector(uchardet_new());
    if (!detector) return {};
    if (uchardet_handle_data(detector.get(), reinterpret_cast<const char*>(sample.data()),
                             sample.size()) != 0)
        return {};
    uchardet_data_end(detector.get());
    const char* name = uchardet_get_charset(detector.get());
    return name == nullptr ? std::string() : upper(name);
}

// A prefix test on the upper-cased detector names, so it covers UTF-8 as well as every UTF-16 and
// UTF-32 form.
bool is_unicode_name(std::string_view name) { return name.starts_with("UTF"); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The value after "charset=" in a Content-Type text.
std::string charset_in_content(std::string_view content) {
    // The text is lower-cased first, so the value comes back lower-case and the "charset" search
    // ignores case.
    const std::string lower = ascii_lower(content);
    const std::size_t at = lower.find("charset");
    if (at == std::string::npos) return {};
    std::size_t i = at + 7;
    while (i < lower.size() && is_space(lower[i])) ++i;
    if (i >= lower.size() || lower[i] != '=') return {};
    ++i;
    while (i < lower.size() && is_space(lower[i])) ++i;
    // For text/html; charset="ISO-8859-2" the quote is noted and the value runs to the closing
    // quote, giving iso-8859-2. An unquoted value ends at ';', whitespace or the end.
    char quote = 0;
    if (i < lower.size() && (lower[i] == '"' || lower[i] == '\'')) quote = lower[i++];
    std::size_t end = i;
    while (end < lower.size() && lower[end] != quote && lower[end] != ';' &&
           (quote != 0 || !is_space(lower[end])))
        ++end;
    return lower.substr(i, end - i);
}

}  // namespace

std::optional<std::string> convert_charset(Bytes bytes, std::string_view label) {
    const std::string name(trim_unicode(label));
    // Empty names and names over 64 characters are refused before ICU sees them.
    if (name.empty() || name.size() > 64) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> from(ucnv_open(name.c_str(), &status));
    if (U_FAILURE(status) || !from) return std::nullopt;
    std::unique_ptr<UConverter, ConverterCloser> utf8(ucnv_open("UTF-8", &status));
    if (U_FAILURE(status)) return std::nullopt;
    // Four bytes of UTF-8 at most per input byte (a 1-byte charset to a
    // 3-byte character, an escape-sequence charset to U+FFFD).
    std::string out;
    out.resize(bytes.size() * 4 + 16);
    char* target = out.data();
    const char* source = reinterpret_cast<const char*>(bytes.data());
    // One call with flush set converts the whole input, and reset starts both converters fresh.
    // Output beyond the buffer would leave an error status and an absent result.
    ucnv_convertEx(utf8.get(), from.get(), &target, out.data() + out.size(), &source,
                   source + bytes.size(), nullptr, nullptr, nullptr, nullptr, true, true, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(target - out.data()));
    // A leading U+FEFF, which UTF-8 writes as EF BB BF, is dropped so callers never see a
    // byte-order mark in the text.
    if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
    return out;
}

std::optional<std::pair<std::string, std::size_t>> byte_order_mark(Bytes bytes) {
    if (starts_with(bytes, {0xEF, 0xBB, 0xBF})) return std::pair{std::string("UTF-8"), 3};
    // The four-byte UTF-32LE mark is tested before the UTF-16LE one because FF FE is its prefix;
    // in the other order every UTF-32LE text would read as UTF-16LE.
    if (starts_with(bytes, {0xFF, 0xFE, 0x00, 0x00})) return std::pair{std::string("UTF-32LE"), 4};
    if (starts_with(bytes, {0x00, 0x00, 0xFE, 0xFF})) return std::pair{std::string("UTF-32BE"), 4};
    if (starts_with(bytes, {0xFF, 0xFE})) return std::pair{std::string("UTF-16LE"), 2};
    if (starts_with(bytes, {0xFE, 0xFF})) return std::pair{std::string("UTF-16BE"), 2};
    return std::nullopt;
}

std::string unicode_form_from_nuls(Bytes bytes) {
    // The sample is cut to at most kNulSample bytes and down to a multiple of four, so zeros[k]
    // counts NULs at offsets congruent to k modulo 4.
    const Bytes sample = bytes.first(std::min(bytes.size(), kNulSample) & ~std::size_t{3});
    if (sample.size() < 4) {
        // Two characters of UTF-16 still show their NUL.
        if (bytes.size() == 2 && (bytes[0] == 0) != (bytes[1] == 0))
            return bytes[1] == 0 ? "UTF-16LE" : "UTF-16BE";
        return {};
    }
    std::array<std::size_t, 4> zeros{};
    for (std::size_t i = 0; i < sample.size(); ++i) {
        if (sample[i] == 0) ++zeros[i % 4];
    }
    // A position counts as always zero when its tally equals quads. ASCII in UTF-32LE is XX 00 00
    // 00 per character, so zeros[1], zeros[2] and zeros[3] equal quads while zeros[0] is smaller.
    const std::size_t quads = sample.size() / 4;
    // UTF-32 keeps every character below U+10000 in two zero bytes and
    // almost every one in three.
    if (zeros[2] == quads && zeros[3] == quads && zeros[0] < quads) return "UTF-32LE";
    if (zeros[0] == quads && zeros[1] == quads && zeros[3] < quads) return "UTF-32BE";
    // Even and odd offsets are the two byte halves of every 2-byte unit.
    const std::size_t even = zeros[0] + zeros[2];
    const std::size_t odd = zeros[1] + zeros[3];
    const std::size_t units = sample.size() / 2;
    // Text never holds NULs, but the spaces, digits and punctuation of
    // UTF-16 put one at the same side of every such unit, whatever the
    // script of the letters.
    const std::size_t needed = std::max<std::size_t>(2, units / 16);
    // From 4096 bytes there are 2048 units, so needed is 128. UTF-16LE needs at least 128 NULs at
    // odd offsets and no more than a twentieth of that count at even ones. Below 32 units the
    // minimum stays 2.
    if (odd >= needed && even * 20 <= odd) return "UTF-16LE";
    if (even >= needed && odd * 20 <= even) return "UTF-16BE";
    return {};
}

namespace {

std::string pick_detector_answer(Bytes bytes) {
    const Bytes sample = bytes.first(std::min(bytes.size(), kSample));
    const std::string uchardet_name = uchardet_guess(sample);
    const IcuGuess icu = icu_guess(sample);
    // A UTF-16 or UTF-32 answer from uchardet wins outright.
    if (uchardet_name.starts_with("UTF-16") || uchardet_name.starts_with("UTF-32"))
        return uchardet_name;
    // ICU's Unicode answer is taken only at confidence 80 or more and never when it is UTF-8.
    if (is_unicode_name(icu.name) && icu.confidence >= 80 && icu.name != "UTF-8") return icu.name;
    const bool icu_legacy = !icu.name.empty() && !is_unicode_name(icu.name);
    // When uchardet has nothing, only ASCII, or a vague Latin name, ICU decides if it names a
    // specific legacy charset at confidence 20 or more. For example, uchardet ISO-8859-1 with ICU
    // WINDOWS-1250 at 30 gives windows-1250. A vague Latin ICU answer at any confidence gives
    // windows-1252.
    if (uchardet_name.empty() || uchardet_name == "ASCII" || vague_latin(uchardet_name)) {
        if (icu_legacy && !vague_latin(icu.name) && icu.confidence >= 20) return superset(icu.name);
        if (icu_legacy && vague_latin(icu.name)) return "windows-1252";
        if (uchardet_name.empty() || uchardet_name == "ASCII") return {};
        return superset(uchardet_name);
    }
    // Any other Unicode name from uchardet, such as UTF-8, yields no legacy answer.
    if (is_unicode_name(uchardet_name)) return {};
    return superset(uchardet_name);
}

}  // namespace

// Detector names in the lower case the labels of mail and HTML use.
std::string detect_legacy_charset(Bytes bytes) { return ascii_lower(pick_detector_answer(bytes)); }

SniffedText sniff_and_decode(Bytes bytes) {
    SniffedText out;
    if (auto bom = byte_order_mark(bytes)) {
        // The mark's bytes are skipped before decoding.
        Bytes rest = bytes.subspan(bom->second);
        out.encoding = bom->first;
        if (out.encoding == "UTF-8") {
            rest = rest.first(complete_utf8_prefix(rest));
            out.text = decode_utf8_lossy(rest);
            return out;
        }
        // If ICU cannot convert the rest, the chain goes on with the full bytes, mark included.
        if (auto text = convert_charset(rest, out.encoding)) {
            out.text = std::move(*text);
            return out;
        }
    }
    // The NUL census is a statistical choice, so its answer is marked as guessed.
    if (std::string form = unicode_form_from_nuls(bytes); !form.empty()) {
        if (auto text = convert_charset(bytes, form)) {
            out.text = std::move(*text);
            out.encoding = std::move(form);
            out.guessed = true;
            return out;
        }
    }
    // ISO-2022 escapes name their form explicitly, so this answer is not marked as guessed.
    if (std::string form = iso2022_form(bytes); !form.empty()) {
        if (auto text = convert_charset(bytes, form)) {
            out.text = std::move(*text);
            out.encoding = std::move(form);
            return out;
        }
    }
    // Strict UTF-8 is checked on everything but a cut-off final sequence, which is left out of the
    // text. Pure ASCII passes here and is reported as UTF-8.
    const Bytes complete = bytes.first(complete_utf8_prefix(bytes));
    if (is_valid_utf8(complete)) {
        out.text.assign(complete.begin(), complete.end());
        out.encoding = "UTF-8";
        return out;
    }
    // Every path from here is a guess, including the windows-1252 decode used when the detector
    // gives nothing or its charset fails to convert.
    out.guessed = true;
    if (std::string name = detect_legacy_charset(bytes); !name.empty()) {
        if (auto text = convert_charset(bytes, name)) {
            out.text = std::move(*text);
            out.encoding = std::move(name);
            return out;
        }
    }
    out.text = decode_windows1252(bytes);
    out.encoding = "windows-1252";
    return out;
}

std::string html_declared_charset(std::string_view html) {
    // Declarations belong in the head; Outlook puts long style blocks
    // before them, so the look goes further than a browser's first 1024
    // bytes.
    const std::string lower = ascii_lower(html.substr(0, std::min(html.size(), kSample)));
    std::size_t pos = 0;
    // Only meta elements starting before the first "<body" count; without a body tag the whole
    // sample is searched.
    const std::size_t body = lower.find("<body");
    while (true) {
        const std::size_t at = lower.find("<meta", pos);
        if (at == std::string::npos || (body != std::string::npos && at > body)) return {};
        std::size_t i = at + 5;
        pos = i;
        // A longer tag name such as "<metadata" is skipped. pos is already past "<meta", so the
        // next search resumes after it.
        if (i < lower.size() && !is_space(lower[i]) && lower[i] != '/') continue;
        std::string charset, http_equiv, content;
        // Reads name[=value] attributes up to the tag's '>'. Each pass advances i or reaches '>',
        // so the loop ends.
        while (i < lower.size() && lower[i] != '>') {
            while (i < lower.size() && (is_space(lower[i]) || lower[i] == '/')) ++i;
            const std::size_t name_start = i;
            while (i < lower.size() && !is_space(lower[i]) && lower[i] != '=' && lower[i] != '>' &&
                   lower[i] != '/')
                ++i;
            const std::string name = lower.substr(name_start, i - name_start);
            while (i < lower.size() && is_space(lower[i])) ++i;
            std::string value;
            if (i < lower.size() && lower[i] == '=') {
                ++i;
                while (i < lower.size() && is_space(lower[i])) ++i;
                if (i < lower.size() && (lower[i] == '"' || lower[i] == '\'')) {
                    const char quote = lower[i++];
                    const std::size_t end = lower.find(quote, i);
                    const std::size_t stop = end == std::string::npos ? lower.size() : end;
                    value = lower.substr(i, stop - i);
                    // A missing closing quote takes the rest of the sample as the value.
                    i = std::min(lower.size(), stop + 1);
                } else {
                    const std::size_t start = i;
                    while (i < lower.size() && !is_space(lower[i]) && lower[i] != '>') ++i;
                    value = lower.substr(start, i - start);
                }
            } else if (name.empty() && i < lower.size() && lower[i] != '>') {
                ++i;  // a stray character: move on
            }
            // A repeated attribute overwrites the earlier value.
            if (name == "charset") charset = value;
            if (name == "http-equiv") http_equiv = value;
            if (name == "content") content = value;
        }
        pos = i;
        // A charset attribute wins. Otherwise the Content-Type form is read only with
        // http-equiv="content-type"; content="text/html; charset=koi8-r" gives koi8-r.
        if (charset.empty() && http_equiv == "content-type") charset = charset_in_content(content);
        charset = std::string(trim_unicode(charset));
        // A meta without a usable charset lets the search go on to the next meta.
        if (charset.empty()) continue;
        // A document read as ASCII cannot be UTF-16; browsers read UTF-8 then.
        if (charset.starts_with("utf-16") || charset.starts_with("utf-32")) return "utf-8";
        return charset;
    }
}

std::string decode_labelled_text(Bytes bytes, std::string_view charset, std::vector<Note>* notes) {
    std::string label = ascii_lower(trim_unicode(charset));
    // The narrower Latin labels are written by clients that use the
    // windows superset; "us-ascii" parts routinely carry 8-bit bytes, which
    // the sniffing below reads better than a strict ASCII decoder.
    if (label == "us-ascii" || label == "ascii" || label == "unknown-8bit" ||
        label == "x-unknown" || label == "default")
        label.clear();
    if (label == "iso-8859-1" || label == "latin1") label = "windows-1252";
    // A byte-order mark overrides any label: the bytes go straight to sniffing, which reads the
    // mark.
    if (!label.empty() && !byte_order_mark(bytes)) {
        if (label == "utf-8" || label == "utf8") {
            const Bytes complete = bytes.first(complete_utf8_prefix(bytes));
            // Valid UTF-8 is returned with any split final sequence dropped; invalid bytes fall
            // through to sniffing.
            if (is_valid_utf8(complete)) return std::string(complete.begin(), complete.end());
            // Mislabelled: what the bytes are is a better answer.
        } else if (auto text = convert_charset(bytes, label)) {
            return std::move(*text);
        } else if (notes != nullptr) {
            // The note carries at most the first 64 characters of the label.
            notes->push_back(corrupt_note("unknown charset: " + label.substr(0, 64)));
        }
    }
    // Reached for an empty or generic label, a byte-order mark, invalid bytes under a UTF-8 label,
    // or a label ICU cannot open.
    SniffedText sniffed = sniff_and_decode(bytes);
    if (sniffed.guessed && notes != nullptr)
        notes->push_back(encoding_guessed_note(sniffed.encoding));
    return std::move(sniffed.text);
}

std::string decode_html_bytes(Bytes bytes, std::string_view transport_charset,
                              std::vector<Note>* notes) {
    // A mark or a non-empty transport label decides alone; the document's own declaration is not
    // consulted.
    if (byte_order_mark(bytes) || !trim_unicode(transport_charset).empty())
        return decode_labelled_text(bytes, transport_charset, notes);
    const std::string_view head(reinterpret_cast<const char*>(bytes.data()),
                                std::min(bytes.size(), kSample));
    std::string declared = html_declared_charset(head);
    // The meta was read as if the bytes were ASCII, so it is used only when the NUL census finds
    // no UTF-16 or UTF-32. Otherwise the empty label sends the bytes to sniffing, which detects
    // that form.
    if (!declared.empty() && unicode_form_from_nuls(bytes).empty())
        return decode_labelled_text(bytes, declared, notes);
    return decode_labelled_text(bytes, "", notes);
}

}  // namespace corvel
