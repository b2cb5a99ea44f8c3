#include "base/note.h"

namespace corvel {

Note status_note(NoteKind kind) {
    // The words are those the report and the logs have always used.
    const char* word = "";
    switch (kind) {
        case NoteKind::ocr_applied:
            word = "ocr_applied";
            break;
        case NoteKind::ocr_cache_hit:
            word = "ocr_cache_hit";
            break;
        case NoteKind::image_without_text:
            word = "image_no_text";
            break;
        case NoteKind::empty_message:
            word = "empty body and no attachments";
            break;
        case NoteKind::ocr_unavailable:
            word = "ocr_unavailable";
            break;
        case NoteKind::ocr_empty:
            word = "ocr_empty";
            break;
        case NoteKind::legacy_scan_fallback:
            word = "legacy scan fallback";
            break;
        case NoteKind::encoding_guessed:
        case NoteKind::loss:
            break;
    }
    return Note{kind, ErrorKind::corrupt, word};
}

Note loss_note(ErrorKind why, std::string_view text) {
    Note note{NoteKind::loss, why, {}};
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
