#include "parser/ole_package.h"

#include <algorithm>
#include <string_view>

#include "mail/codepage.h"
#include "mail/text_decode.h"

namespace corvel {

namespace {

// Packager writes 0x0003 in the high word for an embedded file; 0x0001 is a
// link, which carries no bytes.
constexpr std::uint32_t kEmbeddedFile = 3;

class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool u16(std::uint32_t& out) {
        if (left() < 2) return false;
        out = bytes_[pos_] | (bytes_[pos_ + 1] << 8);
        pos_ += 2;
        return true;
    }
    bool u32(std::uint32_t& out) {
        if (left() < 4) return false;
        out = static_cast<std::uint32_t>(bytes_[pos_]) | (bytes_[pos_ + 1] << 8) |
              (bytes_[pos_ + 2] << 16) | (static_cast<std::uint32_t>(bytes_[pos_ + 3]) << 24);
        pos_ += 4;
        return true;
    }
    // Bytes up to a NUL, which is consumed; fails without one.
    bool c_string(std::span<const std::uint8_t>& out) {
        const auto rest = bytes_.subspan(pos_);
        const auto nul = std::find(rest.begin(), rest.end(), 0);
        if (nul == rest.end()) return false;
        out = rest.first(static_cast<std::size_t>(nul - rest.begin()));
        pos_ += out.size() + 1;
        return true;
    }
    bool take(std::size_t n, std::span<const std::uint8_t>& out) {
        if (left() < n) return false;
        out = bytes_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    std::size_t left() const { return bytes_.size() - pos_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

std::string without_nuls(std::string text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

// A length-prefixed UTF-16 text of the trailer; the length counts UTF-16 units.
bool utf16_text(Cursor& in, std::string& out) {
    std::uint32_t units = 0;
    std::span<const std::uint8_t> raw;
    if (!in.u32(units) || units > in.left() / 2 || !in.take(std::size_t{units} * 2, raw)) {
        return false;
    }
    out = without_nuls(decode_utf16le_text(raw));
    return true;
}

}  // namespace

std::string OlePackage::file_name() const {
    const std::size_t cut = source_path.find_last_of("/\\");
    std::string base = cut == std::string::npos ? source_path : source_path.substr(cut + 1);
    return base.empty() ? label : base;
}

std::optional<OlePackage> read_ole_package(std::span<const std::uint8_t> stream, int code_page) {
    Cursor in(stream);
    std::uint32_t size = 0, type = 0, kind = 0, temp_length = 0, data_length = 0;
    std::span<const std::uint8_t> label, source, temp, data;
    if (!in.u32(size) || !in.u16(type) || !in.c_string(label) || !in.c_string(source) ||
        !in.u32(kind) || (kind >> 16) != kEmbeddedFile || !in.u32(temp_length) ||
        !in.take(temp_length, temp) || !in.u32(data_length) || !in.take(data_length, data)) {
        return std::nullopt;
    }
    OlePackage package;
    package.label = without_nuls(decode_code_page_or_1252(label, code_page));
    package.source_path = without_nuls(decode_code_page_or_1252(source, code_page));
    package.data.assign(data.begin(), data.end());
    // Newer writers repeat temporary path, label and source path in UTF-16;
    // where present they keep the letters the code page cannot.
    std::string wide_temp, wide_label, wide_source;
    if (utf16_text(in, wide_temp) && utf16_text(in, wide_label) && utf16_text(in, wide_source)) {
        if (!wide_label.empty()) package.label = std::move(wide_label);
        if (!wide_source.empty()) package.source_path = std::move(wide_source);
    }
    return package;
}

}  // namespace corvel
