// Minimal JSON text emission for the output files. The line formats are
// written straight into a buffered writer, so the pieces here append to any
// sink with `append(std::string_view)` instead of building a document tree.
//
// Strings are escaped the standard way: \" \\ \b \f \n \r \t, other control
// characters as \u00XX (lowercase hex), everything else as raw UTF-8. Input
// that is not valid UTF-8 never yields invalid JSON: each maximal ill-formed
// subsequence becomes U+FFFD.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace corvel::json {

struct StringSink {
    std::string& out;
    void append(std::string_view bytes) { out.append(bytes); }
};

namespace detail {

// Escape sequence for the bytes below 0x20 and for '"' and '\\'; empty for
// bytes that pass through unchanged.
struct EscapeTable {
    std::array<std::array<char, 7>, 128> text{};
    std::array<std::uint8_t, 128> size{};

    constexpr EscapeTable() {
        constexpr char hex[] = "0123456789abcdef";
        for (int c = 0; c < 0x20; ++c) {
            text[c] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF], 0};
            size[c] = 6;
        }
        auto shorthand = [this](int c, char letter) {
            text[c] = {'\\', letter, 0, 0, 0, 0, 0};
            size[c] = 2;
        };
        shorthand('\b', 'b');
        shorthand('\f', 'f');
        shorthand('\n', 'n');
        shorthand('\r', 'r');
        shorthand('\t', 't');
        shorthand('"', '"');
        shorthand('\\', '\\');
    }
};

inline constexpr EscapeTable kEscapes{};
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace detail

// Writes the escaped characters of `text` without the enclosing quotes, so a
// string value can be assembled from several parts. Unescaped runs are
// appended in one piece: mostly-plain text costs a scan and a copy.
template <class Sink>
void write_string_body(Sink& sink, std::string_view text) {
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (detail::kEscapes.size[c] == 0) {
                ++i;
                continue;
            }
            sink.append(text.substr(run, i - run));
            sink.append(
                std::string_view(detail::kEscapes.text[c].data(), detail::kEscapes.size[c]));
            run = ++i;
            continue;
        }
        std::size_t next = i;
        const char32_t cp = next_code_point(text, next);
        // A genuine U+FFFD in the input is three bytes starting with 0xEF;
        // any other U+FFFD result marks malformed bytes.
        const bool malformed = cp == 0xFFFD && !(next - i == 3 && c == 0xEF);
        if (malformed) {
            sink.append(text.substr(run, i - run));
            sink.append(detail::kReplacement);
            run = next;
        }
        i = next;
    }
    sink.append(text.substr(run));
}

// Writes `text` as a quoted JSON string.
template <class Sink>
void write_string(Sink& sink, std::string_view text) {
    sink.append("\"");
    write_string_body(sink, text);
    sink.append("\"");
}

template <class Sink>
void write_uint(Sink& sink, std::uint64_t value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;  // 24 characters always hold a 64-bit value
    sink.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

}  // namespace corvel::json
