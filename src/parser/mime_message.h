// Internet mail messages (.eml files and the messages of an mbox) read
// through GMime into "email" item records.
//
// GMime does the MIME work (header decoding, encoded words, transfer
// encodings, charsets, multipart structure); this file only chooses what
// becomes the item: the addresses, the date as RFC 3339, the identifiers
// and thread ids with the same rules as the .msg reader, the body (plain
// text first, else HTML reduced to text) and the attachments, where an
// attached message becomes an .eml attachment so that it is read as an
// item of its own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_text.h"
#include "base/item_record.h"
#include "base/result.h"

namespace corvel {

// Opens the MIME library and sets up its process-wide state (its GObject
// types and charset tables, GLib's cached local zone). Call before threads
// read mail; later calls, and the readers below, only return the first
// answer: "" when ready, else why the library is unusable. Without it,
// the readers fail their input with that reason, and the date and
// identifier helpers give empty answers.
std::string prepare_mime_library();

// One .eml file; "eml open error: {}" when it cannot be opened, "eml parse
// error: {}" when it holds no message. `display_path` becomes file_path.
// A body part longer than `text_cap` bytes is decoded only up to it and the
// record carries the limit note.
Result<ItemRecord> read_eml_record(const std::filesystem::path& path,
                                   const std::string& display_path,
                                   std::uint64_t text_cap = kDefaultMaxItemTextBytes);

// One message held in memory (an mbox entry); "mime parse error: {}" when
// GMime finds no message in the bytes.
Result<ItemRecord> read_mime_bytes_record(std::string_view bytes, const std::string& display_path,
                                          std::uint64_t text_cap = kDefaultMaxItemTextBytes);

// A date as a header writes it ("Sat, 25 Jul 2015 16:10:28 +0000", with
// the obsolete forms mail clients still send) as RFC 3339; a text already
// in RFC 3339 is returned as it is; empty when it is no date.
std::string rfc3339_from_header_date(std::string_view text);

// The identifiers of a message from its header block alone (the bytes up
// to the first empty line), for a pass over a mailbox that reads no bodies.
struct MimeIdentifiers {
    std::string message_id;
    std::string in_reply_to;
    std::vector<std::string> references;
};
MimeIdentifiers read_mime_identifiers(std::string_view bytes);

}  // namespace corvel
