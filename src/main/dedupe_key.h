// The duplicate key of every item: copies of one document, and one message
// read from a mailbox, a saved .msg or an .eml, share it; a reply or a
// forward does not. Keys are pure functions of what was read, so every run,
// machine and shard agrees on them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/item_record.h"
#include "pipeline/work_item.h"

namespace corvel {

// SHA-256 of a file's bytes; when reading stops early, of the bytes read,
// with a note saying how many those were and why reading stopped.
struct FileKey {
    std::string key;
    std::optional<Note> note;
};
FileKey file_dedupe_key(const std::filesystem::path& path);

// The text a message's key is the SHA-256 of, one field a line:
//   from: <address>
//   to: <addresses>      (likewise cc and bcc)
//   subject: <subject>
//   date: <YYYY-MM-DDTHH:MM:SSZ>
//   body: <text>
//   attachments: <keys>
// Addresses are the SMTP address of "Name <address>" forms, lower-cased,
// sorted and joined by ", " within each list; subject and body have every
// run of white space made one space and are trimmed; the date is the
// instant to the second in UTC (the text as it stands, white space made
// one, when it is no date); attachments are the SHA-256 of each
// attachment's bytes, sorted, joined by spaces.
std::string message_key_text(const ItemRecord& record);
std::string message_dedupe_key(const ItemRecord& record);

// Sets the key and the language of every record read from `work`:
// documents are keyed by the bytes of the file they were read from, every
// other item (messages, meetings, tasks, contacts) by its fields.
void annotate_records(const WorkItem& work, std::vector<ItemRecord>& records);

}  // namespace corvel
