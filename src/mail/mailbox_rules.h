// The parts of mailbox extraction that do not need libpff: thread
// resolution, header lookup, identifier derivation, recipient routing,
// FILETIME conversion and naming rules. Kept over plain values so each rule
// can be tested without a mailbox file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvel {

// Size limits for values read out of a mailbox; a larger value is treated
// as absent rather than cut, so no half-read text ever reaches an item.
inline constexpr std::size_t kPstPropertyLimit = 10'485'760;
inline constexpr std::size_t kPstBodyLimit = 52'428'800;
inline constexpr std::uint64_t kPstAttachmentLimit = 104'857'600;
inline constexpr std::size_t kPstBatchSize = 100;
// Above this mailbox size the thread pre-pass is skipped to bound memory.
inline constexpr std::uint64_t kPstThreadScanLimit = 524'288'000;

// libpff item types that carry names of their own.
inline constexpr int kPstTypeAppointment = 2;
inline constexpr int kPstTypeEmail = 11;
inline constexpr int kPstTypeMeeting = 15;
inline constexpr int kPstTypeTask = 26;

// The name of a libpff item type ("contact", "distribution_list", ...).
// Items libpff leaves undefined or unknown (free/busy data, for one) are
// named from their message class; "unknown" when that says nothing either.
std::string pst_item_type_name(int item_type, std::string_view message_class = {});

// FILETIME (100 ns ticks since 1601-01-01 UTC) as RFC 3339 in UTC with
// "+00:00" and 0, 3, 6 or 9 fractional digits (the fewest that are exact).
// Zero counts as absent. So do instants past year 9999, which RFC 3339
// cannot write (mailboxes use far-future values as "never" markers).
std::optional<std::string> filetime_to_rfc3339(std::uint64_t filetime);

// Bytes of a string value as libpff hands them over: cut at the first NUL,
// invalid UTF-8 replaced by U+FFFD.
std::string pst_text_from_buffer(std::string_view buffer);

// Stored subjects may start with a normalisation marker: U+0001 followed by
// one character encoding the length of a prefix such as "RE: ". Mail
// clients hide it; so do we. Anything else is returned unchanged.
std::string strip_subject_marker(std::string_view subject);

// The first header line (lines split at LF, one trailing CR removed) whose
// lower-cased form starts with the lower-cased name directly followed by
// ':'; its value is the rest of the line after the first ':', trimmed.
// Folded continuation lines are not joined.
std::optional<std::string> find_pst_header(std::string_view headers, std::string_view name);

// "pst:{mailbox}:{folder}:{subject}:{index}" hashed with SHA-1, lower hex.
std::string synthetic_message_id(std::string_view mailbox_path, std::string_view folder_path,
                                 std::string_view subject, std::uint64_t index);

struct MessageIdentifiers {
    std::string message_id;
    std::string in_reply_to;
    std::vector<std::string> references;
};

// Identifier derivation for one message: the three properties first, the
// transport headers (fetched only when something is still empty) second,
// and a synthetic message_id last.
struct IdentifierSources {
    std::optional<std::string> message_id;                          // entry 0x1035
    std::optional<std::string> in_reply_to;                         // entry 0x1042
    std::optional<std::string> references;                          // entry 0x1039
    std::function<std::optional<std::string>()> transport_headers;  // entry 0x007D
    std::string_view mailbox_path;
    std::string_view folder_path;
    std::string_view subject;
    // When set, read instead of `subject`, and only for a synthetic
    // identifier (the thread scan has no other use for the subject).
    std::function<std::string()> read_subject;
    std::uint64_t index = 0;
};
MessageIdentifiers derive_message_identifiers(const IdentifierSources& sources);

// Folder path of a child: "name" under an empty path, the parent's path
// when the name is empty, otherwise "parent/name".
std::string join_folder_path(std::string_view parent, std::string_view name);

// Fallback attachment name from its 1-based position: attachment_0003.bin.
std::string attachment_fallback_name(std::size_t position);

struct RecipientLists {
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
};

// One recipient row: type 2 is cc, 3 is bcc, anything else to. The address
// is the e-mail address, else (absent or empty) the display name; rows with
// neither are skipped.
void route_recipient(RecipientLists& lists, std::uint32_t type,
                     const std::optional<std::string>& email_address,
                     const std::optional<std::string>& display_name);

// --- threads -------------------------------------------------------------

struct ThreadRecord {
    std::string message_id;
    std::string in_reply_to;
    std::vector<std::string> references;
};

struct ThreadLinks {
    std::string parent_id;
    std::string thread_id;
};

using ParentMap = std::unordered_map<std::string, std::string>;
using ThreadMap = std::unordered_map<std::string, ThreadLinks>;

// The oldest ancestor of `id` present in the parent map, or `id` itself.
// Cycles end the walk: the root of a cycle is the message at which the walk
// first came back to a message it had already passed.
std::string find_thread_root(const std::string& id, const ParentMap& parents,
                             std::unordered_map<std::string, std::string>& memo);

// Parent and thread of every collected record: the parent is in_reply_to
// when it names a collected message, else the last reference that does.
ThreadMap build_thread_map(const std::vector<ThreadRecord>& records);

}  // namespace corvel
