// Base64 as tests need it: a property that holds it, or an attachment as a
// mail client sends it (`lines`: CRLF after every 76 characters).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvel::testing {

inline std::string base64(std::string_view bytes, bool lines = false) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 2]);
        out += kDigits[n >> 18];
        out += kDigits[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
        if (lines && (i / 3 + 1) % 19 == 0) out += "\r\n";
    }
    return out;
}

}  // namespace corvel::testing
