// Windows code pages (RTF \ansicpg and \fcharset, the code page properties of
// Outlook messages) to UTF-8 through ICU's converters.
#pragma once

#include <optional>
#include <string>

#include "base/encoding.h"

struct UConverter;

namespace corvel {

inline constexpr int kDefaultCodePage = 1252;

// Closes an ICU converter, for std::unique_ptr.
struct ConverterCloser {
    void operator()(UConverter* converter) const;
};

// The ICU converter name for a Windows code page number, or empty when the
// number names nothing ICU can decode.
std::string icu_name_for_code_page(int code_page);

// True when `code_page` can be decoded (ICU knows a converter for it).
bool is_known_code_page(int code_page);

// The code page an RTF \fcharset value stands for; nullopt for charsets that
// carry no code page of their own (default, symbol fonts).
std::optional<int> code_page_for_charset(int charset);

// Decodes bytes in a code page; unmappable bytes become U+FFFD. Absent when
// ICU has no converter for the code page. Converters are cached per thread.
std::optional<std::string> decode_code_page(Bytes bytes, int code_page);

// decode_code_page, falling back to windows-1252 for unknown code pages
// (the fallback is reported through `fell_back` when given).
std::string decode_code_page_or_1252(Bytes bytes, int code_page, bool* fell_back = nullptr);

}  // namespace corvel
