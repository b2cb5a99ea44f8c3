// Notes: what a reader tells about an item beside its text. Some are facts
// about how it was read; the others name a part of it that was not read,
// and why. Callers decide by the kind; the text is for people (console
// lines, the exceptions report).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvel {

enum class NoteKind {
    // How the item was read; nothing of it is missing.
    ocr_applied,         // its text was recognised from pixels
    ocr_cache_hit,       // ... earlier, and taken from the OCR cache
    image_without_text,  // an image OCR found no words in
    empty_message,       // a message with no body and no attachments
    encoding_guessed,    // the text's encoding was not declared but guessed
    // Text the item may lack though nothing is damaged.
    ocr_unavailable,       // OCR was asked for and its tools are missing
    ocr_empty,             // OCR ran and found no words
    legacy_scan_fallback,  // legacy Office text scanned for, its structure unreadable
    // A part of the item was not read; `Note::loss` says why.
    loss,
};

struct Note {
    NoteKind kind = NoteKind::loss;
    ErrorKind loss = ErrorKind::corrupt;  // only for NoteKind::loss
    std::string text;

    friend bool operator==(const Note&, const Note&) = default;
};

// The note of a kind that is all its text says ("ocr_applied", "legacy
// scan fallback", ...): every kind but `encoding_guessed` and `loss`.
Note status_note(NoteKind kind);

// A part not read for the reason `why`. A limit or an unsupported part
// carries its kind's word before `text`, as the report lists it ("limit:
// ..."); every other loss is `text` alone.
Note loss_note(ErrorKind why, std::string_view text);

// Damage a reader worked around: the most common loss.
inline Note corrupt_note(std::string_view text) { return loss_note(ErrorKind::corrupt, text); }

// An error a reader survived, its kind kept.
inline Note note_from(const Error& error) { return loss_note(error.kind, error.message); }

// Something left out at one of the reader's own size limits (a value too
// large to read at all), or kept but not read because no reader knows it
// (an embedded object of a kind no reader reads).
inline Note limit_note(std::string_view what) { return loss_note(ErrorKind::limit, what); }
inline Note unsupported_note(std::string_view what) {
    return loss_note(ErrorKind::unsupported, what);
}

// The text's encoding was guessed as `encoding`.
Note encoding_guessed_note(std::string_view encoding);

}  // namespace corvel
