// What every reader returns: one ItemRecord per extracted item. Absent values
// are empty strings or empty lists, never nulls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/note.h"

namespace corvel {

struct RawAttachment {
    std::string name;  // as the message names it, before any making safe for disk
    std::vector<std::uint8_t> data;
    std::string content_type{};  // MIME type as the message declares it, or empty
    // SHA-256 of `data` (lowercase hex) once the item's key has taken it,
    // so the attachment's own key and its place among the item's children
    // reuse it rather than hash the bytes again; empty until then.
    std::string sha256{};
};

struct CalendarInfo {
    std::string start;
    std::string end;
    std::string location;
    std::string organizer;
    std::vector<std::string> attendees;
    std::string recurrence;
    std::string timezone;
    std::string busy_status;
    std::vector<std::string> categories;
    std::string meeting_url;
    bool all_day = false;
};

struct ItemRecord {
    std::string item_type;
    std::string from;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    // The display names of those people as the message gives them, beside
    // their addresses: one entry per address, empty where it names none
    // (readers that know no names leave the lists empty).
    std::string from_name;
    std::vector<std::string> to_names;
    std::vector<std::string> cc_names;
    std::vector<std::string> bcc_names;
    std::string subject;
    std::string date;
    std::string message_id;
    std::string in_reply_to;
    std::vector<std::string> references;
    std::string body;
    std::string body_html;
    std::vector<RawAttachment> raw_attachments;
    std::string file_path;
    std::string folder_path;
    std::vector<Note> notes;  // how it was read and what was lost; never written out
    std::string parent_id;
    std::string thread_id;
    std::optional<CalendarInfo> calendar;
    // Set after the reader, on the thread that read the item: the key every
    // copy of the item shares (64 hex digits of SHA-256), and the language
    // of its text ("und" when undetermined) with the share of the text in it.
    std::string dedupe_key;
    std::string language;
    double language_confidence = 0;
};

// Cuts the record's text and HTML body to `cap` bytes on character
// boundaries; a cut adds the limit note (once).
void cap_item_text(ItemRecord& record, std::uint64_t cap);

}  // namespace corvel
