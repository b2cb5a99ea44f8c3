/*
 * Builds the Note values that readers attach to items: fixed status words, loss notes and the
 * guessed-encoding note.
 */
#include "base/note.h"

namespace corvel {

namespace {

// The words the report and the logs have always used for these kinds.
std::string_view status_word(NoteKind kind) {
    switch (kind) {
        case NoteKind::ocr_applied:
            return "ocr_applied";
        case NoteKind::ocr_cache_hit:
            return "ocr_cache_hit";
        case NoteKind::image_without_text:
            return "image_no_text";
        case NoteKind::empty_message:
            return "empty body and no attachments";
        case NoteKind::ocr_unavailable:
            return "ocr_unavailable";
        case NoteKind::ocr_empty:
            return "ocr_empty";
        case NoteKind::legacy_scan_fallback:
            return "legacy scan fallback";
        case NoteKind::encoding_guessed:
        case NoteKind::loss:
            break;
    }
    // encoding_guessed and loss have no fixed word; their text comes from loss_note and
    // encoding_guessed_note.
    return "";
}

}  // namespace

Note status_note(NoteKind kind) {
    // Every status note carries ErrorKind::corrupt; in this file, only loss notes carry a kind the
    // caller gives.
    return Note{kind, ErrorKind::corrupt, std::string(status_word(kind))};
}

Note loss_note(ErrorKind why, std::string_view text) {
    Note note{NoteKind::loss, why, {}};
    // Only limit and unsupported prefix the text with their kind's name and ": "; other kinds keep
    // the text as given.
    if (why == ErrorKind::limit || why == ErrorKind::unsupported) {
        note.text = error_kind_name(why);
        note.text += ": ";
    }
    note.text += text;
    return note;
}

Note encoding_guessed_note(std::string_view encoding) {
    return Note{NoteKind::encoding_guessed, ErrorKind::corrupt,
                "encoding guessed: " + std::string(encoding)};
}

}  // namespace corvel
