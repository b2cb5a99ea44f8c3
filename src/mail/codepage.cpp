/*
 * Maps Windows code page numbers and RTF font charset numbers to ICU converter names, and decodes
 * bytes in those code pages to UTF-8. decode_code_page takes a converter from a per-thread cache
 * keyed by code page, resets it, and converts to UTF-16 and then to UTF-8.
 * decode_code_page_or_1252 adds a windows-1252 fallback, and is_known_code_page asks the same
 * cache whether a converter opens.
 */
#include "mail/codepage.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <map>
#include <memory>
#include <vector>

namespace corvel {

void ConverterCloser::operator()(UConverter* converter) const { ucnv_close(converter); }

namespace {

using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// A few converters per thread, opened once: the RTF converter decodes many
// short runs of escaped bytes, and opening a converter is not free.
UConverter* converter_for(int code_page) {
    // Failed opens are stored as null too, so unknown numbers are not reopened on each call. The
    // whole cache is dropped once it holds more than 32 entries, before the new entry goes in.
    thread_local std::map<int, Converter> cache;
    auto it = cache.find(code_page);
    if (it != cache.end()) return it->second.get();
    Converter converter;
    const std::string name = icu_name_for_code_page(code_page);
    if (!name.empty()) {
        UErrorCode status = U_ZERO_ERROR;
        converter.reset(ucnv_open(name.c_str(), &status));
        if (U_FAILURE(status)) converter.reset();
    }
    if (cache.size() > 32) cache.clear();  // bounded: input chooses the code pages
    UConverter* raw = converter.get();
    cache.emplace(code_page, std::move(converter));
    // The pointer stays valid until a later call on this thread clears the cache; both callers
    // here use it at once.
    return raw;
}

}  // namespace

std::string icu_name_for_code_page(int code_page) {
    switch (code_page) {
        case 65001:
            return "UTF-8";
        case 1200:
            return "UTF-16LE";
        case 1201:
            return "UTF-16BE";
        case 20127:
            return "US-ASCII";
        case 10000:
            return "macintosh";
        case 20866:
            return "KOI8-R";
        case 21866:
            return "KOI8-U";
        case 50220:
        case 50221:
        case 50222:
            return "ISO-2022-JP";
        case 51932:
            return "EUC-JP";
        case 51949:
            return "EUC-KR";
        case 54936:
            return "GB18030";
        case 28603:
            return "ISO-8859-13";
        case 28605:
            return "ISO-8859-15";
        default:
            break;
    }
    // The range 28591 to 28599 maps to ISO-8859-1 through -9, so 28592 gives ISO-8859-2.
    if (code_page >= 28591 && code_page <= 28599) {
        return "ISO-8859-" + std::to_string(code_page - 28590);
    }
    if (code_page == 874 || code_page == 932 || code_page == 936 || code_page == 949 ||
        code_page == 950 || (code_page >= 1250 && code_page <= 1258)) {
        return "windows-" + std::to_string(code_page);
    }
    // OEM and other IBM code pages (437, 850, 866, ...) are known to ICU as
    // cpNNN; anything else it does not know simply fails to open.
    if (code_page > 0 && code_page < 100000) return "cp" + std::to_string(code_page);
    return {};
}

bool is_known_code_page(int code_page) { return converter_for(code_page) != nullptr; }

std::optional<int> code_page_for_charset(int charset) {
    switch (charset) {
        case 0:
            return 1252;
        case 77:
            return 10000;
        case 128:
            return 932;
        case 129:
            return 949;
        case 130:
            return 1361;
        case 134:
            return 936;
        case 136:
            return 950;
        case 161:
            return 1253;
        case 162:
            return 1254;
        case 163:
            return 1258;
        case 177:
            return 1255;
        case 178:
            return 1256;
        case 186:
            return 1257;
        case 204:
            return 1251;
        case 222:
            return 874;
        case 238:
            return 1250;
        case 254:
            return 437;
        case 255:
            return 850;
        default:
            return std::nullopt;  // 1 (default), 2 (symbol) and unknown values
    }
}

std::optional<std::string> decode_code_page(Bytes bytes, int code_page) {
    UConverter* converter = converter_for(code_page);
    if (converter == nullptr) return std::nullopt;
    // Empty input gives an empty string only for a known code page; an unknown one is absent even
    // when the input is empty.
    if (bytes.empty()) return std::string();
    // The cached converter may keep state from its previous use, such as a shift state, so it is
    // reset before each decode.
    ucnv_reset(converter);
    // One UTF-16 unit per byte suffices for every code page; a little slack
    // covers the few that map one byte to a surrogate pair.
    std::vector<UChar> units(bytes.size() * 2 + 4);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t count = ucnv_toUChars(converter, units.data(), static_cast<int32_t>(units.size()),
                                        reinterpret_cast<const char*>(bytes.data()),
                                        static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    // Each UTF-16 unit becomes at most three UTF-8 bytes, and a surrogate pair's two units take
    // four, within the same bound.
    out.resize(static_cast<std::size_t>(count) * 3 + 4);
    int32_t length = 0;
    status = U_ZERO_ERROR;
    // Unpaired surrogates become U+FFFD instead of failing the conversion.
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, units.data(), count,
                       0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// fell_back is optional; when it is null, only the text is returned.
std::string decode_code_page_or_1252(Bytes bytes, int code_page, bool* fell_back) {
    if (auto text = decode_code_page(bytes, code_page)) {
        if (fell_back) *fell_back = false;
        return std::move(*text);
    }
    if (fell_back) *fell_back = true;
    return decode_windows1252(bytes);
}

}  // namespace corvel
