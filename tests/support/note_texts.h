// Notes in tests: their texts for comparing what a reader said, and a
// printer so that a failed comparison shows kind and text.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/note.h"

namespace corvel {

inline std::vector<std::string> note_texts(const std::vector<Note>& notes) {
    std::vector<std::string> texts;
    for (const Note& note : notes) texts.push_back(note.text);
    return texts;
}

inline void PrintTo(const Note& note, std::ostream* out) {
    *out << "{" << static_cast<int>(note.kind);
    if (note.kind == NoteKind::loss) *out << " " << error_kind_name(note.loss);
    *out << " \"" << note.text << "\"}";
}

}  // namespace corvel
