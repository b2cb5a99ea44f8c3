/*
 * Reads an Outlook .msg compound file into a MsgMessage and a list of attachments. open_msg_file
 * checks that the file opens and holds message properties. read_msg takes the code page from the
 * property stream and reads sender, recipients, subject, date and thread identifiers from string
 * properties, with the transport headers as backup. It then calls select_body and
 * read_named_fields, in that order. read_msg_attachments walks the attachment storages separately
 * and turns each one into a named file: stored bytes, an embedded message copied out as .msg, or
 * the file an OLE object carries.
 */
#include "parser/msg_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/encoding.h"
#include "base/item_record.h"
#include "base/message_ids.h"
#include "base/posix_file.h"
#include "base/unicode.h"
#include "mail/codepage.h"
#include "mail/mail_address.h"
#include "mail/mailbox_rules.h"
#include "mail/text_decode.h"
#include "parser/mime_message.h"
#include "parser/msg_body.h"
#include "parser/msg_embedded.h"
#include "parser/msg_named.h"
#include "parser/msg_object.h"
#include "parser/msg_properties.h"
#include "parser/ole_package.h"

namespace corvel {

namespace {

// Files up to 64 MiB are loaded whole into memory; larger ones are read through the file.
constexpr std::uintmax_t kMsgInMemoryLimit = 64u << 20;

// A message keeps its properties in a property stream and __substg1.0_
// streams at the root. A compound file with neither (a Word document
// renamed, a file cut short) is no message, and reading it as one would
// make an empty email out of a file that was never read.
bool holds_message_properties(const CompoundFile& cfb) {
    // Either a root property stream or any root-level "__substg1.0_" stream counts. Root level
    // means the entry's path equals its bare name.
    if (cfb.read_stream("__properties_version1.0").ok()) return true;
    for (const CfbEntry& entry : cfb.entries()) {
        if (entry.is_stream && entry.path == entry.name && entry.name.starts_with("__substg1.0_")) {
            return true;
        }
    }
    return false;
}

Result<CompoundFile> checked_message(Result<CompoundFile> cfb) {
    // Open failures keep their own error, with a prefix. A compound file that opens but holds no
    // message properties is reported as corrupt.
    if (!cfb) return cfb.failure_with_prefix("cfb open error: ");
    if (!holds_message_properties(*cfb)) {
        return make_error(ErrorKind::corrupt, "not an Outlook message: no message properties");
    }
    return cfb;
}

}  // namespace

// Opens the file once for reading so that a missing or unreadable file gets
// the operating system's own explanation, then opens it as a compound file.
Result<CompoundFile> open_msg_file(const std::filesystem::path& path) {
    auto file = open_for_reading(path);
    if (!file) return file.failure_with_prefix("open error: ");
    // A message is read as many small streams scattered over the file; from
    // memory that costs no system call per read. Large files are read from
    // disk as before.
    if (file->size <= kMsgInMemoryLimit) {
        auto bytes = read_all(file->fd.get(), file->size);
        if (!bytes) return bytes.failure_with_prefix("read error: ");
        return checked_message(CompoundFile::open_memory(std::move(bytes).value()));
    }
    // The descriptor is released before CompoundFile::open reopens the file by path.
    file->fd.reset();
    return checked_message(CompoundFile::open(path));
}

namespace {

std::optional<std::string> header_or_property(const CompoundFile& cfb, std::string_view base,
                                              std::string_view headers, std::string_view name,
                                              int code_page) {
    // The stored property wins. The header is consulted only when the stream is absent, not when
    // the property is present but empty.
    if (auto value = read_string_property(cfb, base, code_page)) return value;
    return find_header(headers, name);
}

// PR_CLIENT_SUBMIT_TIME and PR_MESSAGE_DELIVERY_TIME.
constexpr std::uint16_t kSubmitTime = 0x0039;
constexpr std::uint16_t kDeliveryTime = 0x0E06;
constexpr std::uint16_t kRecipientType = 0x0C15;
constexpr std::uint16_t kAttachMethod = 0x3705;
constexpr std::uint32_t kAttachEmbeddedMessage = 5;

// These are parallel lists: each address is pushed together with its display name, so index i of
// to matches index i of to_names.
struct Recipients {
    std::vector<std::string> to, cc, bcc;
    std::vector<std::string> to_names, cc_names, bcc_names;
};

// The recipient table: one "__recip_version1.0_#NNNNNNNN" storage per row
// directly under the root, in name order. Absent when there is none.
std::optional<Recipients> read_recipient_table(const CompoundFile& cfb,
                                               const std::vector<CfbEntry>& entries,
                                               int code_page) {
    std::vector<std::string> storages;
    for (const CfbEntry& entry : entries) {
        // Only storages directly under the root are taken, which leaves out recipients nested
        // deeper in the tree.
        if (!entry.is_stream && entry.path == entry.name &&
            entry.name.starts_with("__recip_version1.0_")) {
            storages.push_back(entry.name);
        }
    }
    if (storages.empty()) return std::nullopt;
    // Sorting by name gives table order, because the row number is fixed-width hex. Repeated names
    // are dropped.
    std::sort(storages.begin(), storages.end());
    storages.erase(std::unique(storages.begin(), storages.end()), storages.end());
    Recipients out;
    for (const std::string& storage : storages) {
        auto props =
            read_property_stream(cfb, storage, PropertyStreamKind::attachment_or_recipient);
        // A missing stream or a missing type both count as 1, which the switch below sends to
        // "to".
        const std::uint32_t type = props ? props->long_value(kRecipientType).value_or(1) : 1;
        auto str = [&](const char* id) {
            return read_string_property(cfb, storage + "/__substg1.0_" + id, code_page);
        };
        AddressProperties p{str("39FE"), str("3003"), str("3002"), str("3001")};
        auto address = recipient_address(p);
        // A row without a usable address is skipped whole, so the address and name lists stay
        // aligned.
        if (!address) continue;
        std::string name = display_name_beside(p.display, *address);
        // MAPI_CC = 2, MAPI_BCC = 3; MAPI_TO and anything unknown go to "to".
        switch (type & 0x0FFFFFFF) {
            case 2:
                out.cc.push_back(std::move(*address));
                out.cc_names.push_back(std::move(name));
                break;
            case 3:
                out.bcc.push_back(std::move(*address));
                out.bcc_names.push_back(std::move(name));
                break;
            default:
                out.to.push_back(std::move(*address));
                out.to_names.push_back(std::move(name));
                break;
        }
    }
    return out;
}

// The sender's address and display name.
std::pair<std::string, std::string> read_sender(const CompoundFile& cfb, int code_page) {
    auto str = [&](const char* id) {
        return read_string_property(cfb, std::string("__substg1.0_") + id, code_page);
    };
    // The sender, then the user the message was sent for.
    AddressProperties sender{str("5D01"), str("0C1F"), str("0C1E"), str("0C1A")};
    // Used only when the sender properties yield an SMTP address.
    if (auto smtp = smtp_address(sender))
        return {*smtp, display_name_beside(sender.display, *smtp)};
    // Next come the properties of the user the message was sent for.
    AddressProperties represented{str("5D02"), str("0065"), str("0064"), str("0042")};
    if (auto smtp = smtp_address(represented))
        return {*smtp, display_name_beside(represented.display, *smtp)};
    // When neither set yields an SMTP address, the raw sender email (possibly empty) is returned.
    std::string address = sender.email.value_or("");
    std::string name = display_name_beside(sender.display, address);
    return {std::move(address), std::move(name)};
}

bool ends_with_msg(std::string_view name) {
    // The comparison is case-insensitive, so "Note.MSG" matches.
    return name.size() >= 4 && ascii_lower(name.substr(name.size() - 4)) == ".msg";
}

}  // namespace

std::string msg_item_type(std::string_view message_class) {
    const std::string lower = ascii_lower(trim_unicode(message_class));
    auto is_class = [&](std::string_view base) {
        // A class matches its base exactly, or the base followed by a dot.
        // "IPM.Appointment.Custom" is an appointment, but "IPM.Tasks" is not a task. The index is
        // valid because a longer string that starts with base has a character at base.size().
        return lower == base || (lower.starts_with(base) && lower[base.size()] == '.');
    };
    if (is_class("ipm.appointment")) return "appointment";
    if (is_class("ipm.schedule.meeting")) return "meeting";
    if (is_class("ipm.task")) return "task";
    return "email";
}

std::optional<std::string> read_string_property(const CompoundFile& cfb, std::string_view base,
                                                int code_page) {
    std::string name(base);
    {
        // base is a stream name without its type suffix. The UTF-16LE form is tried first: for
        // base "__substg1.0_0037", "__substg1.0_0037001F" is read before "__substg1.0_0037001E".
        CfbStreamRead unicode = cfb.read_stream(name + "001F");
        if (unicode.ok()) return std::string(strip_outer_nuls(decode_utf16le_text(unicode.data)));
    }
    CfbStreamRead narrow = cfb.read_stream(name + "001E");
    if (!narrow.ok()) return std::nullopt;
    // 8-bit strings are in the message's code page, not necessarily UTF-8.
    const std::string text = decode_code_page_or_1252(narrow.data, code_page);
    return std::string(strip_outer_nuls(text));
}

std::optional<std::string> find_header(std::string_view block, std::string_view name) {
    // Names are compared in lower case with their colon, so "message-id" matches a "Message-ID:"
    // line.
    const std::string wanted = ascii_lower(name) + ":";
    std::optional<std::string> key;  // current header, lower-cased with ':'
    std::string value;
    std::size_t pos = 0;
    while (pos <= block.size()) {
        std::size_t end = block.find('\n', pos);
        if (end == std::string_view::npos) end = block.size();
        std::string_view line = block.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A line that starts with a space or tab continues the current header and is appended
        // after one space. Continuation lines with no current header are dropped.
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (key) {
                value.push_back(' ');
                value.append(trim_unicode(line));
            }
        } else {
            // A new header line closes the previous one, so a match is returned only after its
            // continuation lines are joined, and the first match wins. Example: "Subject: a\r\n
            // b\r\nTo: x" with name "subject" gives "a b".
            if (key && *key == wanted) return std::string(trim_unicode(value));
            key.reset();
            const std::size_t colon = line.find(':');
            // A line without a colon ends the current header and starts none.
            if (colon != std::string_view::npos) {
                key = ascii_lower(trim_unicode(line.substr(0, colon))) + ":";
                value.assign(trim_unicode(line.substr(colon + 1)));
            }
        }
        // This stops after the last line, which need not end with a newline.
        if (end == block.size()) break;
        pos = end + 1;
    }
    // This covers a match on the final header, which no later line closes.
    if (key && *key == wanted) return std::string(trim_unicode(value));
    return std::nullopt;
}

std::vector<std::string> parse_address_list(std::string_view display,
                                            std::vector<std::string>* names) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= display.size()) {
        std::size_t end = display.find(';', pos);
        if (end == std::string_view::npos) end = display.size();
        std::string_view piece = trim_unicode(display.substr(pos, end - pos));
        if (!piece.empty()) {
            // '"Ann" <ann@x>' gives address "ann@x" and name "Ann". Without a '<...>' pair the
            // whole piece is the address and its name is empty, so names grows by one entry per
            // address.
            const std::size_t open = piece.find('<');
            const std::size_t close =
                open == std::string_view::npos ? std::string_view::npos : piece.find('>', open + 1);
            std::string_view name;
            if (close != std::string_view::npos) {
                out.emplace_back(trim_unicode(piece.substr(open + 1, close - open - 1)));
                name = trim_unicode(piece.substr(0, open));
                if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
                    name = name.substr(1, name.size() - 2);
                }
            } else {
                out.emplace_back(piece);
            }
            if (names != nullptr) names->emplace_back(name);
        }
        // Empty pieces, as in "a;;b" or after a trailing ';', add nothing.
        if (end == display.size()) break;
        pos = end + 1;
    }
    return out;
}

ThreadIds compute_thread_ids(std::string_view message_id, std::string_view in_reply_to,
                             const std::vector<std::string>& references) {
    ThreadIds ids;
    // The parent is In-Reply-To, else the last reference. The thread root is the first reference,
    // else In-Reply-To, else the message's own id. With references <a> <b> and no In-Reply-To, the
    // parent is <b> and the thread is <a>.
    if (!in_reply_to.empty()) {
        ids.parent_id = in_reply_to;
    } else if (!references.empty()) {
        ids.parent_id = references.back();
    }
    if (!references.empty()) {
        ids.thread_id = references.front();
    } else if (!in_reply_to.empty()) {
        ids.thread_id = in_reply_to;
    } else {
        ids.thread_id = message_id;
    }
    return ids;
}

MsgMessage read_msg(const CompoundFile& cfb) {
    MsgMessage msg;
    const std::vector<CfbEntry> entries = cfb.entries();
    const auto props = read_property_stream(cfb, "", PropertyStreamKind::message);
    int cp = message_code_page(props);
    // An unknown code page is recorded as a note and replaced, so every later 8-bit decode uses a
    // known page.
    if (!is_known_code_page(cp)) {
        msg.notes.push_back(
            corrupt_note(fmt::format("unknown code page {}: 8-bit text read as windows-1252", cp)));
        cp = kDefaultCodePage;
    }
    // A truncated stream still yields each entry it held whole; the note only records the damage.
    if (props && props->truncated()) msg.notes.push_back(corrupt_note("truncated property stream"));
    auto str = [&](std::string_view base) { return read_string_property(cfb, base, cp); };

    msg.message_class = str("__substg1.0_001A").value_or("");
    msg.subject = str("__substg1.0_0037").value_or("");
    std::tie(msg.from, msg.from_name) = read_sender(cfb, cp);
    // The recipient table, when any recipient storage exists, replaces the display strings
    // entirely. The To and Cc display strings are parsed only when there is no table.
    if (auto table = read_recipient_table(cfb, entries, cp)) {
        msg.to = std::move(table->to);
        msg.cc = std::move(table->cc);
        msg.bcc = std::move(table->bcc);
        msg.to_names = std::move(table->to_names);
        msg.cc_names = std::move(table->cc_names);
        msg.bcc_names = std::move(table->bcc_names);
    } else {
        msg.to = parse_address_list(str("__substg1.0_0E04").value_or(""), &msg.to_names);
        msg.cc = parse_address_list(str("__substg1.0_0E03").value_or(""), &msg.cc_names);
        // The Bcc display string is kept as one entry, not split at ';'.
        if (auto bcc = str("__substg1.0_0E02"); bcc && !bcc->empty()) msg.bcc.push_back(*bcc);
    }

    // The transport headers back up properties that many producers omit.
    const std::string headers = str("__substg1.0_007D").value_or("");
    // Every date is written as RFC 3339; a header date that is no date at
    // all gives way to the stored times.
    if (auto date = header_or_property(cfb, "__substg1.0_0039", headers, "Date", cp);
        date && !rfc3339_from_header_date(*date).empty()) {
        // The string property 0039, or else the Date header, is used only when it converts. An
        // empty result from rfc3339_from_header_date means there is no usable date, and then the
        // fixed submit time, else the delivery time, is used.
        msg.date = rfc3339_from_header_date(*date);
    } else if (props) {
        // Submit and delivery times are binary properties of the property
        // stream; written like PST dates.
        auto time = props->filetime(kSubmitTime);
        if (!time) time = props->filetime(kDeliveryTime);
        // A FILETIME that does not convert leaves the date empty.
        if (time) msg.date = filetime_to_rfc3339(*time).value_or("");
    }
    if (auto id = header_or_property(cfb, "__substg1.0_1035", headers, "Message-Id", cp)) {
        msg.message_id = normalize_message_id(*id);
    }
    if (auto id = header_or_property(cfb, "__substg1.0_1042", headers, "In-Reply-To", cp)) {
        msg.in_reply_to = normalize_message_id(*id);
    }
    if (auto refs = header_or_property(cfb, "__substg1.0_1039", headers, "References", cp)) {
        msg.references = parse_references(*refs);
    }

    // read_named_fields reads msg.message_class and passes msg.body and msg.html into the calendar
    // info, so it must run after these are set.
    select_body(cfb, msg, cp);
    read_named_fields(cfb, props, cp, msg);
    return msg;
}

Result<MsgMessage> read_msg(const std::filesystem::path& path) {
    auto cfb = open_msg_file(path);
    // Open errors are returned unchanged; open_msg_file has already prefixed them.
    if (!cfb) return cfb.failure();
    return read_msg(*cfb);
}

std::vector<MsgAttachment> read_msg_attachments(const CompoundFile& cfb, std::vector<Note>* notes) {
    const std::vector<CfbEntry> entries = cfb.entries();
    std::vector<std::string> storages;
    for (const CfbEntry& entry : entries) {
        // Attachment storages are found by name at any depth.
        if (!entry.is_stream && entry.name.find("__attach_version1.0_") != std::string::npos) {
            storages.push_back(entry.name);
        }
    }
    std::sort(storages.begin(), storages.end());
    // Sorting puts the storages in row order, and repeated names are dropped.
    storages.erase(std::unique(storages.begin(), storages.end()), storages.end());
    int cp = message_code_page(read_property_stream(cfb, "", PropertyStreamKind::message));
    // The code page is derived as in read_msg, but an unknown page is replaced without a note.
    if (!is_known_code_page(cp)) cp = kDefaultCodePage;

    std::vector<MsgAttachment> out;
    for (const std::string& storage : storages) {
        auto str = [&](const char* id) {
            return read_string_property(cfb, storage + "/__substg1.0_" + id, cp);
        };
        const auto props =
            read_property_stream(cfb, storage, PropertyStreamKind::attachment_or_recipient);
        const std::string embedded_path = storage + "/" + std::string(kEmbeddedMessageStorage);
        // Method 5 is an embedded message; method 6 (OLE) uses a storage of
        // the same name for a foreign object. Without a method, the storage
        // holding a message property stream tells.
        const auto method = props ? props->long_value(kAttachMethod) : std::nullopt;
        // With a method, only 5 means embedded. Without one, a property stream inside the object
        // storage marks an embedded message, because method 6 objects use a storage of the same
        // name.
        const bool embedded =
            method ? *method == kAttachEmbeddedMessage
                   : cfb.has_stream(embedded_path + "/" + std::string(kPropertyStreamName));

        std::optional<std::vector<std::uint8_t>> data;
        std::string packaged_name;
        if (embedded) {
            // Saved as a .msg file of its own, so that it is parsed as a
            // message like any other attached .msg.
            auto file = embedded_message_file(cfb, entries, embedded_path);
            if (file) {
                data = std::move(file).value();
            } else if (notes != nullptr) {
                notes->push_back(note_from(file.failure_with_prefix(storage + ": ")));
            }
        } else {
            // The attached bytes are tried as binary, then as the Unicode and 8-bit string forms
            // of the same property, taking the raw stream bytes without decoding. Only when none
            // exists is the storage read as an OLE object, which may also set packaged_name.
            for (const char* type : {"0102", "001F", "001E"}) {
                CfbStreamRead read = cfb.read_stream(storage + "/__substg1.0_3701" + type);
                if (read.ok()) {
                    data = std::move(read.data);
                    break;
                }
            }
            if (!data) data = ole_object_file(cfb, entries, storage, cp, packaged_name, notes);
        }
        // Attachments with no data, or with empty data, are left out.
        if (!data || data->empty()) continue;
        MsgAttachment attachment;
        // The name is taken from 3707, then 3704, then the name an OLE package gave.
        std::optional<std::string> name = str("3707");
        if (!name || name->empty()) name = str("3704");
        if ((!name || name->empty()) && !packaged_name.empty()) name = packaged_name;
        // An embedded message also tries 3001, falls back to "embedded message", and always ends
        // in .msg: "Report" becomes "Report.msg", while "Report.MSG" is kept as it is.
        if (embedded) {
            if (!name || name->empty()) name = str("3001");
            if (!name || is_blank(*name)) name = "embedded message";
            if (!ends_with_msg(*name)) *name += ".msg";
        }
        // "attachment.bin" is used only when no name property exists at all.
        attachment.name = name ? std::move(*name) : "attachment.bin";
        attachment.content_type = str("370E").value_or("");
        attachment.data = std::move(*data);
        out.push_back(std::move(attachment));
    }
    return out;
}

Result<std::vector<MsgAttachment>> read_msg_attachments(const std::filesystem::path& path) {
    auto cfb = open_msg_file(path);
    if (!cfb) return cfb.failure();
    return read_msg_attachments(*cfb);
}

}  // namespace corvel
