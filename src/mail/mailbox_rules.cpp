/*
 * Implements the mailbox rules that need no libpff, as functions over plain values. Item types are
 * named from a table indexed by libpff's type number, with message-class prefixes as the fallback.
 * FILETIME stamps become RFC 3339 text through a days-to-civil-date conversion. Message
 * identifiers come from the stored properties first, then from transport headers fetched lazily
 * and searched with find_pst_header, and last from a SHA-1 synthetic id. Threading runs in two
 * steps: build_thread_map picks each record's parent among the collected ids, then
 * find_thread_root walks parents up to a root, sharing a memo across records so later walks stop
 * at the first message already resolved.
 */
#include "mail/mailbox_rules.h"

#include <fmt/format.h>

#include <unordered_set>

#include "base/digest.h"
#include "base/encoding.h"
#include "base/message_ids.h"
#include "base/unicode.h"

namespace corvel {

namespace {

// In libpff's order of item types (its LIBPFF_ITEM_TYPES enumeration).
constexpr std::string_view kPstTypeNames[] = {
    "unknown",       "journal",
    "appointment",   "attachment",
    "attachments",   "item",
    "configuration", "conflict",
    "contact",       "distribution_list",
    "document",      "email",
    "email_smime",   "fax",
    "folder",        "meeting",
    "mms",           "note",
    "post",          "recipients",
    "rss_feed",      "sharing",
    "sms",           "associated_contents",
    "folders",       "messages",
    "task",          "task_request",
    "voicemail",     "unknown",
};
// Index 0 and index 29 both read "unknown" in the table, so both go to the message-class fallback
// instead of naming the item.
constexpr int kPstTypeUndefined = 0;
constexpr int kPstTypeUnknown = 29;

// Message class prefixes (compared without regard to case) for items whose
// type libpff does not tell; the more specific prefixes first.
constexpr std::pair<std::string_view, std::string_view> kClassNames[] = {
    {"ipm.microsoft.scheduledata.freebusy", "free_busy"},
    {"ipm.schedule.meeting", "meeting"},
    {"ipm.appointment", "appointment"},
    {"ipm.taskrequest", "task_request"},
    {"ipm.task", "task"},
    {"ipm.contact", "contact"},
    {"ipm.distlist", "distribution_list"},
    {"ipm.stickynote", "note"},
    {"ipm.activity", "journal"},
    {"ipm.post", "post"},
    {"ipm.configuration", "configuration"},
    {"ipm.note", "email"},
    {"report.ipm.note", "email"},
};

// The prefixes in kClassNames are already lower case, so only `text` is folded, and only for ASCII
// letters; bytes outside A-Z are compared as they are.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    // A whole class component: "IPM.Task" is not "IPM.TaskRequest".
    return text.size() == prefix.size() || text[prefix.size()] == '.';
}

}  // namespace

// Example: type 8 gives "contact" straight from the table, while type 29 with class
// "IPM.Schedule.Meeting.Request" falls through to the prefixes and gives "meeting".
std::string pst_item_type_name(int item_type, std::string_view message_class) {
    // Only indexes 1 to 28 are named from the table; 0, 29, negative numbers and numbers past its
    // end all fall back to the message class.
    if (item_type != kPstTypeUndefined && item_type != kPstTypeUnknown && item_type > 0 &&
        static_cast<std::size_t>(item_type) < std::size(kPstTypeNames)) {
        return std::string(kPstTypeNames[item_type]);
    }
    // The first matching prefix wins, which is why "ipm.microsoft.scheduledata.freebusy" and
    // "ipm.taskrequest" come before shorter entries they share text with.
    for (const auto& [prefix, name] : kClassNames) {
        if (starts_with_nocase(message_class, prefix)) return std::string(name);
    }
    return "unknown";
}

namespace {

// A FILETIME counts 100 ns ticks, so ten million ticks make one second.
constexpr std::uint64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kEpochDeltaSeconds = 11'644'473'600;  // 1601-01-01 to 1970-01-01
constexpr std::int64_t kYear10000Seconds = 253'402'300'800;  // 10000-01-01T00:00:00Z

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's
// civil_from_days).
CivilDate civil_from_days(std::int64_t z) {
    // Shifts the day count so that it starts on 0000-03-01. The 400-year era is then 146097 days,
    // and February falls at the end of the year, where a leap day changes nothing that follows.
    // Example: z = 0 gives era 4, doe 135080, yoe 369 and doy 306, hence mp 10, day 1 and month 1.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // Months 1 and 2 belong to the year after the one that started in March: the example's y =
    // 1969 becomes 1970, giving 1970-01-01.
    return {y + (m <= 2 ? 1 : 0), m, d};
}

}  // namespace

// Example: 116444736000000000 ticks is exactly kEpochDeltaSeconds seconds, so the result is
// "1970-01-01T00:00:00+00:00".
std::optional<std::string> filetime_to_rfc3339(std::uint64_t filetime) {
    if (filetime == 0) return std::nullopt;
    // The integer division drops sub-second ticks here; they are kept separately in `nanos`.
    const std::int64_t seconds =
        static_cast<std::int64_t>(filetime / kTicksPerSecond) - kEpochDeltaSeconds;
    if (seconds >= kYear10000Seconds) return std::nullopt;
    // Example: 5000000 remaining ticks give 500000000 ns, which is written ".500". 1230 ticks give
    // 123000 ns, which is written ".000123". 1234 ticks need all nine digits: ".000123400".
    const std::uint32_t nanos = static_cast<std::uint32_t>(filetime % kTicksPerSecond) * 100;

    // Floor division so instants before 1970 land on the right day.
    std::int64_t days = seconds / 86400;
    // C++ division truncates toward zero, so seconds = -1 first gives days 0 and rest -1. The
    // correction below turns that into day -1 and rest 86399, which is 1969-12-31T23:59:59.
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    const CivilDate date = civil_from_days(days);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month,
                                  date.day, rest / 3600, rest / 60 % 60, rest % 60);
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            out += fmt::format(".{:03}", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            out += fmt::format(".{:06}", nanos / 1'000);
        } else {
            out += fmt::format(".{:09}", nanos);
        }
    }
    out += "+00:00";
    return out;
}

// The text is cut at the first NUL, so a buffer with a NUL terminator, or with padding after the
// text, loses everything from that byte on; a buffer with no NUL is decoded whole.
std::string pst_text_from_buffer(std::string_view buffer) {
    const std::size_t nul = buffer.find('\0');
    if (nul != std::string_view::npos) buffer = buffer.substr(0, nul);
    return decode_utf8_lossy(as_bytes(buffer));
}

// Example: "\x01" + "\x05" + "RE: Hi" returns "RE: Hi". Only the marker and its length character
// go; the prefix itself stays in the subject.
std::string strip_subject_marker(std::string_view subject) {
    if (subject.empty() || subject.front() != '\x01') return std::string(subject);
    std::size_t pos = 1;
    // Skips one whole code point rather than one byte, so a length character above U+007F is
    // removed entirely. A subject that is only "\x01" returns an empty string.
    if (pos < subject.size()) next_code_point(subject, pos);
    return std::string(subject.substr(pos));
}

// Matching folds both sides and appends ':' to the name, so "Message-Id" matches "message-ID:
// <x>". A line such as "Message-Id : <x>", with a space before the colon, does not match.
std::optional<std::string> find_pst_header(std::string_view headers, std::string_view name) {
    const std::string wanted = to_lower_unicode(name) + ":";
    std::size_t start = 0;
    // `<=` lets empty headers be checked once as one empty line. The break below ends the loop
    // after the last line, whether or not that line ends in LF.
    while (start <= headers.size()) {
        std::size_t end = headers.find('\n', start);
        if (end == std::string_view::npos) end = headers.size();
        std::string_view line = headers.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The first ':' of the line is the one right after the name, because the name was matched
        // only when the colon follows it directly.
        if (to_lower_unicode(line).starts_with(wanted)) {
            const std::size_t colon = line.find(':');
            return std::string(trim_unicode(line.substr(colon + 1)));
        }
        if (end == headers.size()) break;
        start = end + 1;
    }
    return std::nullopt;
}

// `index` tells apart messages that share a mailbox, folder and subject, so two identical drafts
// in one folder still get different ids.
std::string synthetic_message_id(std::string_view mailbox_path, std::string_view folder_path,
                                 std::string_view subject, std::uint64_t index) {
    return sha1_hex(fmt::format("pst:{}:{}:{}:{}", mailbox_path, folder_path, subject, index));
}

// Each field is normalised as soon as it is read, so a property that holds only white space or
// junk counts as empty. The headers can then still fill it in.
MessageIdentifiers derive_message_identifiers(const IdentifierSources& src) {
    MessageIdentifiers ids;
    if (src.message_id) ids.message_id = normalize_message_id(*src.message_id);
    if (src.in_reply_to) ids.in_reply_to = normalize_message_id(*src.in_reply_to);
    if (src.references) ids.references = parse_references(*src.references);

    // The transport-header callback is called at most once, and only when at least one field is
    // still empty after the properties.
    if ((ids.message_id.empty() || ids.in_reply_to.empty() || ids.references.empty()) &&
        src.transport_headers) {
        if (const std::optional<std::string> headers = src.transport_headers()) {
            if (ids.message_id.empty()) {
                if (auto v = find_pst_header(*headers, "Message-Id")) {
                    ids.message_id = normalize_message_id(*v);
                }
            }
            if (ids.in_reply_to.empty()) {
                if (auto v = find_pst_header(*headers, "In-Reply-To")) {
                    ids.in_reply_to = normalize_message_id(*v);
                }
            }
            if (ids.references.empty()) {
                if (auto v = find_pst_header(*headers, "References")) {
                    ids.references = parse_references(*v);
                }
            }
        }
    }
    // A synthetic id is made only for message_id. in_reply_to and references may stay empty.
    if (ids.message_id.empty()) {
        // read_subject is called only here, when a synthetic id is really needed; otherwise the
        // subject is never read.
        const std::string subject = src.read_subject ? src.read_subject() : std::string();
        ids.message_id = synthetic_message_id(src.mailbox_path, src.folder_path,
                                              src.read_subject ? subject : src.subject, src.index);
    }
    return ids;
}

// Example: ("Inbox", "Work") gives "Inbox/Work", ("", "Inbox") gives "Inbox", and ("Inbox", "")
// gives "Inbox".
std::string join_folder_path(std::string_view parent, std::string_view name) {
    if (parent.empty()) return std::string(name);
    if (name.empty()) return std::string(parent);
    std::string out(parent);
    out += '/';
    out += name;
    return out;
}

std::string attachment_fallback_name(std::size_t position) {
    return fmt::format("attachment_{:04}.bin", position);
}

// Binds a reference to one of the two optionals rather than copying a string; both arguments
// outlive the call.
void route_recipient(RecipientLists& lists, std::uint32_t type,
                     const std::optional<std::string>& email_address,
                     const std::optional<std::string>& display_name) {
    // An empty e-mail address falls back to the display name, as for senders.
    const std::optional<std::string>& address =
        email_address && !email_address->empty() ? email_address : display_name;
    if (!address || address->empty()) return;
    // Type 1 and any value other than 2 or 3, 0 included, go to `to`.
    switch (type) {
        case 2:
            lists.cc.push_back(*address);
            break;
        case 3:
            lists.bcc.push_back(*address);
            break;
        default:
            lists.to.push_back(*address);
            break;
    }
}

// Example with the cycle A→B→C→A, starting at A. A, B and C are each put on the path; the walk
// then reaches A again, so A is the root, and all three get A in the memo.
std::string find_thread_root(const std::string& id, const ParentMap& parents,
                             std::unordered_map<std::string, std::string>& memo) {
    std::vector<const std::string*> path;
    std::unordered_set<std::string_view> on_path;
    const std::string* current = &id;
    std::string root;
    while (true) {
        // A memo hit ends the walk early. Every message passed on the way gets the same root at
        // the end.
        if (auto hit = memo.find(*current); hit != memo.end()) {
            root = hit->second;
            break;
        }
        auto parent = parents.find(*current);
        // An empty parent counts as no parent. build_thread_map stores an empty string for each
        // record whose parent it could not find.
        if (parent == parents.end() || parent->second.empty()) {
            root = *current;
            memo.emplace(root, root);
            break;
        }
        // on_path holds views of strings owned by `id` or by the map, and both outlive the loop.
        if (!on_path.insert(*current).second) {
            // Back at a message already passed: a cycle, rooted here.
            root = *current;
            break;
        }
        path.push_back(current);
        current = &parent->second;
    }
    // The starting message is memoised here too, unless it was a root, which was already stored by
    // emplace above.
    for (const std::string* step : path) memo[*step] = root;
    return root;
}

// Records with the same message_id share one entry, and the last such record sets the parent. Each
// parent must be a collected id, so a thread never points outside the records.
ThreadMap build_thread_map(const std::vector<ThreadRecord>& records) {
    // Views into `records`; they stay valid because the vector is not changed during the call.
    std::unordered_set<std::string_view> known;
    known.reserve(records.size());
    for (const ThreadRecord& r : records) known.insert(r.message_id);

    ParentMap parents;
    parents.reserve(records.size());
    // Example: in_reply_to "x" is not collected and references are [a, b, c], with only a and b
    // collected. The parent is then b, the nearest known ancestor in the list's order.
    for (const ThreadRecord& r : records) {
        std::string parent;
        if (!r.in_reply_to.empty() && known.contains(r.in_reply_to)) {
            parent = r.in_reply_to;
        } else {
            for (auto it = r.references.rbegin(); it != r.references.rend(); ++it) {
                if (known.contains(*it)) {
                    parent = *it;
                    break;
                }
            }
        }
        parents.insert_or_assign(r.message_id, std::move(parent));
    }

    ThreadMap threads;
    threads.reserve(records.size());
    std::unordered_map<std::string, std::string> memo;
    // The memo is shared across records, so a long thread is walked in full only the first time
    // one of its messages is resolved.
    for (const ThreadRecord& r : records) {
        std::string thread = find_thread_root(r.message_id, parents, memo);
        auto parent = parents.find(r.message_id);
        threads.insert_or_assign(
            r.message_id, ThreadLinks{parent != parents.end() ? parent->second : std::string(),
                                      std::move(thread)});
    }
    return threads;
}

}  // namespace corvel
