#include "base/bounded_text.h"

#include <fmt/format.h>

namespace corvel {

std::size_t utf8_prefix_length(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text.size();
    std::size_t n = max;
    // Back over continuation bytes to the lead byte of the character the
    // cut would split; at most three of them belong to one character.
    for (std::size_t back = 0; back < 3 && n > 0; ++back) {
        if ((static_cast<unsigned char>(text[n]) & 0xC0) != 0x80) break;
        --n;
    }
    if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) return max;  // not UTF-8 at all
    return n;
}

bool cut_utf8(std::string& text, std::uint64_t cap) {
    if (text.size() <= cap) return false;
    text.resize(utf8_prefix_length(text, static_cast<std::size_t>(cap)));
    return true;
}

Note item_text_cut_note(std::uint64_t cap) {
    return limit_note(fmt::format("text cut at {} bytes (--max-item-text-bytes)", cap));
}

bool BoundedText::append(std::string_view part) {
    if (cut_) return part.empty();
    if (part.size() <= room()) {
        text_.append(part);
        return true;
    }
    text_.append(part.substr(0, utf8_prefix_length(part, static_cast<std::size_t>(room()))));
    cut_ = true;
    return false;
}

}  // namespace corvel
