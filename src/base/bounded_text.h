// Text that stops growing at a size cap while it is built. Readers whose
// output can be much larger than their input (a shared string used by
// thousands of cells, a cell repeated over a thousand columns, a message
// of hundreds of megabytes) append to one of these instead of a plain
// string, so that memory is bounded by the cap, not by what the file
// claims; the text says afterwards whether anything was left out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/note.h"

namespace corvel {

// The item text cap's default (--max-item-text-bytes).
inline constexpr std::uint64_t kDefaultMaxItemTextBytes = 100'000'000;

// The longest prefix of `text` of at most `max` bytes that does not end
// inside a UTF-8 sequence.
std::size_t utf8_prefix_length(std::string_view text, std::size_t max);

// Cuts `text` to at most `cap` bytes on a character boundary; true when
// anything was removed.
bool cut_utf8(std::string& text, std::uint64_t cap);

// The note an item carries when its text was cut at the cap; the
// exceptions report lists it as the reason.
Note item_text_cut_note(std::uint64_t cap);

class BoundedText {
public:
    explicit BoundedText(std::uint64_t cap = kDefaultMaxItemTextBytes) : cap_(cap) {}

    // Appends as much of `part` as fits; the cut falls on a character
    // boundary. False once anything had to be left out.
    bool append(std::string_view part);
    bool push_back(char c) { return append(std::string_view(&c, 1)); }
    // Forgets everything after the first `size` bytes (a row that turned
    // out empty); the cut flag stays.
    void truncate(std::size_t size) {
        if (size < text_.size()) text_.resize(size);
    }

    // Records that something was left out before the text came here (a
    // part that was cut on its own).
    void mark_cut() { cut_ = true; }
    // Something was left out: every later append is refused, so a reader
    // can stop reading as soon as this is true.
    bool cut() const { return cut_; }
    std::uint64_t cap() const { return cap_; }
    std::uint64_t room() const { return cap_ > text_.size() ? cap_ - text_.size() : 0; }
    std::size_t size() const { return text_.size(); }
    bool empty() const { return text_.empty(); }
    std::string_view view() const { return text_; }
    std::string take() && { return std::move(text_); }

private:
    std::string text_;
    std::uint64_t cap_;
    bool cut_ = false;
};

}  // namespace corvel
