/*
 * Checks how notes and failures become the short reasons listed in the exceptions report.
 * exception_reasons drops notes that only tell how the text was read and keeps limit and
 * unsupported texts under their kind. It folds every encrypted note into one "encrypted: password
 * required", files other losses of a readable item as "corrupt:", and lists each reason once.
 * failure_reason words a whole failure the same way, except that io keeps its own prefix.
 */
#include "output/exceptions_report.h"

#include <gtest/gtest.h>

#include "base/bounded_text.h"
#include "note_texts.h"

namespace corvel {
namespace {

TEST(ExceptionReasons, NotesInAUsersWords) {
    // The long reader message is not repeated in the report: an encrypted error reduces to the
    // fixed reason whatever its text.
    const Note pdf_locked = note_from(
        make_error(ErrorKind::encrypted,
                   "pdf extract error: pdf load error: the document is encrypted with a password"));
    // image_without_text adds no reason of its own; only the ocr_empty note beside it does.
    struct Case {
        const char* name;
        std::vector<Note> notes;
        std::vector<std::string> reasons;
    } cases[] = {
        {"none", {}, {}},
        {"how the text was read",
         {status_note(NoteKind::ocr_applied), status_note(NoteKind::ocr_cache_hit),
          status_note(NoteKind::empty_message), encoding_guessed_note("windows-1251")},
         {}},
        {"an image without text is no loss of its own",
         {status_note(NoteKind::ocr_empty), status_note(NoteKind::image_without_text)},
         {"ocr_empty"}},
        {"ocr unavailable", {status_note(NoteKind::ocr_unavailable)}, {"ocr_unavailable"}},
        {"legacy scan", {status_note(NoteKind::legacy_scan_fallback)}, {"legacy scan fallback"}},
        {"limits and unsupported parts as worded",
         {item_text_cut_note(100), unsupported_note("attachment 3: OLE object kept")},
         {"limit: text cut at 100 bytes (--max-item-text-bytes)",
          "unsupported: attachment 3: OLE object kept"}},
        {"every password in one reason",
         {pdf_locked, status_note(NoteKind::ocr_empty),
          note_from(make_error(ErrorKind::encrypted, "legacy xls parse warning: xls encrypted"))},
         {"encrypted: password required", "ocr_empty"}},
        // The kind decides: a damaged entry named for passwords, or a
        // warning that mentions encryption, is damage.
        {"words about passwords that are no encryption",
         {corrupt_note("zip entry 2 warning: bad time (read as \"passwords.txt\")"),
          corrupt_note("doc piece table: encrypted-looking pieces skipped")},
         {"corrupt: zip entry 2 warning: bad time (read as \"passwords.txt\")",
          "corrupt: doc piece table: encrypted-looking pieces skipped"}},
        {"an error kept as a note keeps its kind",
         {note_from(make_error(ErrorKind::limit, "zip entries 5 exceeded max 4")),
          note_from(make_error(ErrorKind::unsupported, "no reader"))},
         {"limit: zip entries 5 exceeded max 4", "unsupported: no reader"}},
        {"other losses of a readable item are damage",
         {note_from(make_error(ErrorKind::timeout, "tesseract error: killed at the deadline")),
          loss_note(ErrorKind::io, "dedupe key over the first 0 bytes: read error: EIO")},
         {"corrupt: tesseract error: killed at the deadline",
          "corrupt: dedupe key over the first 0 bytes: read error: EIO"}},
        {"each reason once",
         {corrupt_note("docx zip error: truncated"), corrupt_note("docx zip error: truncated")},
         {"corrupt: docx zip error: truncated"}},
    };
    // Reasons keep the order of first appearance: in the password case the encrypted reason comes
    // before ocr_empty, although a second encrypted note follows it.
    for (const auto& c : cases) EXPECT_EQ(exception_reasons(c.notes), c.reasons) << c.name;
}

// Unlike notes, a failed item keeps io as its own kind, and make_error given no kind yields a
// corrupt reason.
TEST(ExceptionReasons, FailuresByKind) {
    struct Case {
        Error error;
        const char* reason;
    } cases[] = {
        {make_error(ErrorKind::encrypted, "docx encrypted: password required"),
         "encrypted: password required"},
        {make_error("mbox message 3 could not be read: bad header"),
         "corrupt: mbox message 3 could not be read: bad header"},
        {make_error(ErrorKind::io, "read error: Input/output error"),
         "io: read error: Input/output error"},
        {make_error(ErrorKind::limit, "zip entries 5 exceeded max 4"),
         "limit: zip entries 5 exceeded max 4"},
    };
    // Each reason is the kind, a colon and the message, except encrypted, whose message is
    // replaced.
    for (const auto& c : cases) EXPECT_EQ(failure_reason(c.error), c.reason);
}

}  // namespace
}  // namespace corvel
