// Outlook .msg files: one message stored as a compound file, every property a
// stream "__substg1.0_" + 4 hex digits of id + 4 of type, every attachment a
// storage "__attach_version1.0_#NNNNNNNN". Missing properties give empty
// fields; only a file that cannot be opened or is no compound file is an
// error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cfb.h"
#include "base/item_record.h"
#include "base/result.h"

namespace corvel {

struct MsgMessage {
    std::string message_class;  // 0x001A, e.g. "IPM.Note", "IPM.Appointment"
    std::string subject;
    std::string from;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    // From the recipient table; without one, the raw display text of 0x0E02
    // as its only element.
    std::vector<std::string> bcc;
    // Display names, one per address above (empty where none differs
    // from the address).
    std::string from_name;
    std::vector<std::string> to_names, cc_names, bcc_names;
    std::string date;
    std::string message_id;
    std::string in_reply_to;
    std::vector<std::string> references;
    std::string body;
    std::string html;                      // HTML source found by the HTML body stage, if any
    std::vector<std::string> categories;   // the named property Keywords
    std::optional<CalendarInfo> calendar;  // appointments and meeting requests
    std::vector<Note> notes;               // reader warnings (unknown code page, ...)
};

// An attachment is a file name and its bytes (never empty).
using MsgAttachment = RawAttachment;

struct ThreadIds {
    std::string parent_id;
    std::string thread_id;
};

// Errors: "open error: {}" and "cfb open error: {}".
Result<MsgMessage> read_msg(const std::filesystem::path& path);
Result<std::vector<MsgAttachment>> read_msg_attachments(const std::filesystem::path& path);

// Opens `path` for reading and as a compound file, with the two error texts
// above; lets a caller read message and attachments from one open.
Result<CompoundFile> open_msg_file(const std::filesystem::path& path);

// The same over an already opened compound file.
MsgMessage read_msg(const CompoundFile& cfb);
// Embedded messages that cannot be saved are left out with a note in `notes`
// when given.
std::vector<MsgAttachment> read_msg_attachments(const CompoundFile& cfb,
                                                std::vector<Note>* notes = nullptr);

ThreadIds compute_thread_ids(std::string_view message_id, std::string_view in_reply_to,
                             const std::vector<std::string>& references);

// `base` is "__substg1.0_" + id, or a storage name + "/__substg1.0_" + id; the
// "001F" stream is tried first, then "001E", which is decoded in `code_page`
// (windows-1252 when ICU does not know it).
std::optional<std::string> read_string_property(const CompoundFile& cfb, std::string_view base,
                                                int code_page = 1252);

// "email", "appointment", "meeting" or "task" for a message class.
std::string msg_item_type(std::string_view message_class);

// The value of the first header `name` (ASCII case-insensitive) in an RFC 822
// header block, with folded lines joined by single spaces.
std::optional<std::string> find_header(std::string_view block, std::string_view name);

// Addresses from a display list such as "Ann <a@x>; Bob"; with `names`, the
// name before each bracketed address ("Ann", then "").
std::vector<std::string> parse_address_list(std::string_view display,
                                            std::vector<std::string>* names = nullptr);

// The body stages after plain text, HTML and RTF; exposed for tests.
// Both scans skip streams larger than this.
inline constexpr std::size_t kScanStreamLimit = 524288;
std::optional<std::string> scan_named_property_streams(const CompoundFile& cfb,
                                                       const std::vector<CfbEntry>& entries);
std::optional<std::string> scan_binary_streams(const CompoundFile& cfb,
                                               const std::vector<CfbEntry>& entries);

}  // namespace corvel
