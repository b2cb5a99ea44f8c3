/*
 * Checks how a file's state follows from the notes on its records, and how a work item's path
 * appears in messages. records_state gives kStatePartial when a record carries a loss note such as
 * corrupt, and kStateParsed otherwise. incomplete_reasons lists only those losses, each prefixed
 * by its kind.
 */
#include "main/file_states.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

TEST(FileStates, PartialForItemsReadInPart) {
    ItemRecord whole{};
    whole.item_type = "document";
    ItemRecord cut{};
    cut.item_type = "document";
    cut.notes = {corrupt_note("docx zip error: truncated")};
    ItemRecord mail{};
    mail.item_type = "email";
    mail.notes = {status_note(NoteKind::empty_message)};
    EXPECT_EQ(records_state({whole, mail}), kStateParsed);
    EXPECT_EQ(records_state({whole, cut}), kStatePartial);
    // No records at all still count as parsed.
    EXPECT_EQ(records_state({}), kStateParsed);
    EXPECT_EQ(incomplete_reasons(cut),
              std::vector<std::string>{"corrupt: docx zip error: truncated"});
    // A mail item's losses count too; how its text was read does not.
    ItemRecord lost = mail;
    lost.notes = {corrupt_note("embedded message not saved: no data"),
                  encoding_guessed_note("windows-1251")};
    EXPECT_EQ(records_state({whole, lost}), kStatePartial);
    EXPECT_EQ(incomplete_reasons(lost),
              std::vector<std::string>{"corrupt: embedded message not saved: no data"});
    ItemRecord guessed = whole;
    guessed.notes = {encoding_guessed_note("shift_jis")};
    EXPECT_EQ(records_state({guessed}), kStateParsed);
}

TEST(FileStates, MessagesNameTheSourceNeverTheScratchCopy) {
    WorkItem zip = make_top_level_item("in/mail/a.zip", "mail/a.zip", "out", "zip");
    WorkItem entry =
        make_archive_entry_item(zip, "out/temp/corvel-Xy12Zq/r e.docx", "inner/r e.docx", "docx");
    EXPECT_EQ(shown_path(zip), "in/mail/a.zip");
    // An archive entry is shown as the archive's input path, then "!/", then its path inside the
    // archive; the scratch copy under out/temp never appears.
    EXPECT_EQ(shown_path(entry), "in/mail/a.zip!/inner/r e.docx");
    WorkItem single = make_top_level_item("x/note.msg", "", "out", "msg");
    EXPECT_EQ(shown_path(single), "x/note.msg");
}

}  // namespace
}  // namespace corvel
