// Reads one message of a mailbox into an ItemRecord: its addresses,
// dates, identifiers, bodies, attachments (attached messages saved as .msg
// files), contact cards and calendar fields.
#include "pst/pst_message.h"

#include <fmt/format.h>

#include <cstdlib>
#include <tuple>
#include <utility>

#include "base/bounded_text.h"
#include "base/unicode.h"
#include "mail/html_text.h"
#include "mail/mail_address.h"
#include "mail/msg_writer.h"
#include "mail/rtf_text.h"
#include "pst/pff_handle.h"
#include "pst/pst_calendar.h"

namespace corvel {

namespace {

// MAPI property identifiers read as string entries.
constexpr std::uint32_t kEntrySubject = 0x0037;
constexpr std::uint32_t kEntryTransportHeaders = 0x007D;
constexpr std::uint32_t kEntrySenderName = 0x0C1A;
constexpr std::uint32_t kEntrySenderEmail = 0x0C1F;
constexpr std::uint32_t kEntryMessageId = 0x1035;
constexpr std::uint32_t kEntryReferences = 0x1039;
constexpr std::uint32_t kEntryInReplyTo = 0x1042;
// Not a string: read_recipient_rows reads it with item_u32 from each recipient row, and
// read_pst_recipients sorts rows by its value.
constexpr std::uint32_t kEntryRecipientType = 0x0C15;
constexpr std::uint32_t kEntryDisplayName = 0x3001;
constexpr std::uint32_t kEntryEmailAddress = 0x3003;
constexpr std::uint32_t kEntryAttachFilename = 0x3704;
constexpr std::uint32_t kEntryAttachLongFilename = 0x3707;
constexpr std::uint32_t kEntryAttachContentType = 0x370E;
constexpr std::uint32_t kEntryMessageClass = 0x001A;
constexpr std::uint32_t kEntrySentRepresentingAddressType = 0x0064;
constexpr std::uint32_t kEntrySentRepresentingEmail = 0x0065;
constexpr std::uint32_t kEntrySenderAddressType = 0x0C1E;
constexpr std::uint32_t kEntrySenderSmtp = 0x5D01;
constexpr std::uint32_t kEntrySentRepresentingSmtp = 0x5D02;
constexpr std::uint32_t kEntrySentRepresentingName = 0x0042;
constexpr std::uint32_t kEntryAddressType = 0x3002;
constexpr std::uint32_t kEntrySmtpAddress = 0x39FE;
// Read as a FILETIME with item_filetime, not as a string; it gives the date when the client submit
// time yields none.
constexpr std::uint32_t kEntryDeliveryTime = 0x0E06;
// Compared with attachment_type's result, which reports the attachment kind as a character code.
constexpr int kAttachmentTypeItem = 'i';
// Messages attached to attached messages are written into the outer .msg
// down to this depth; deeper ones are left out (the run's own depth limit
// applies to the .msg files as they are parsed).
constexpr int kMaxEmbeddedDepth = 8;

// The largest body read. A body is read whole or not at all (libpff
// converts it into one buffer of its full size), so a larger one is left
// out with a note. Test builds can lower the limit to show that without a
// mailbox of that size.
std::size_t body_limit() {
#ifdef CORVEL_TEST_HOOKS
    // Parsed once and kept in a function-local static, so changing the variable after the first
    // call has no effect. A value with trailing characters, e.g. "5k", stops strtoull at 'k',
    // leaves `end` off the NUL and keeps kPstBodyLimit.
    static const std::size_t limit = [] {
        const char* text = std::getenv("CORVEL_TEST_PST_BODY_LIMIT");
        if (text == nullptr || *text == '\0') return kPstBodyLimit;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        return *end == '\0' ? static_cast<std::size_t>(value) : kPstBodyLimit;
    }();
    return limit;
#else
    return kPstBodyLimit;
#endif
}

// Notes a body left out at the limit (`size` 0: none was).
void note_oversize(std::string_view prefix, std::string_view body, std::size_t size,
                   std::vector<Note>& notes) {
    // Callers start every oversize counter at 0, and the readers set it only when a body is over
    // the limit, so 0 means nothing was left out.
    if (size == 0) return;
    // The note quotes the current limit: with the test hook at 1000, a 1500-byte HTML body gives
    // "HTML body of 1500 bytes left out (over 1000 bytes)".
    notes.push_back(limit_note(fmt::format("{}{} body of {} bytes left out (over {} bytes)", prefix,
                                           body, size, body_limit())));
}

}  // namespace

// An absent or unreadable subject becomes an empty string before strip_subject_marker runs, so the
// result is never absent.
std::string read_pst_subject(libpff_item_t* message) {
    return strip_subject_marker(
        pff::message_string(message, kEntrySubject, kPstPropertyLimit).value_or(std::string()));
}

IdentifierSources pst_identifier_sources(libpff_item_t* message, const std::string& mailbox_path,
                                         const std::string& folder_path, std::uint64_t index) {
    IdentifierSources src;
    src.message_id = pff::message_string(message, kEntryMessageId, kPstPropertyLimit);
    src.in_reply_to = pff::message_string(message, kEntryInReplyTo, kPstPropertyLimit);
    src.references = pff::message_string(message, kEntryReferences, kPstPropertyLimit);
    // Kept as a callable, so the headers, which can be long, are read only if
    // derive_message_identifiers calls it. It captures the raw item pointer, so it must be called
    // while the message item is still alive.
    src.transport_headers = [message] {
        return pff::message_string(message, kEntryTransportHeaders, kPstPropertyLimit);
    };
    src.mailbox_path = mailbox_path;
    src.folder_path = folder_path;
    src.index = index;
    return src;
}

namespace {

// Used when the caller brings no identifiers. It passes the subject already read by
// read_pst_message, so the same inputs reach derive_message_identifiers as in the thread scan.
MessageIdentifiers read_identifiers(libpff_item_t* message, const std::string& mailbox_path,
                                    const std::string& folder_path, const std::string& subject,
                                    std::uint64_t index) {
    IdentifierSources src = pst_identifier_sources(message, mailbox_path, folder_path, index);
    src.subject = subject;
    return derive_message_identifiers(src);
}

// Shorthand for a message-level string entry at kPstPropertyLimit, so every read through it in
// this file shares one size limit.
std::optional<std::string> entry(libpff_item_t* message, std::uint32_t type) {
    return pff::message_string(message, type, kPstPropertyLimit);
}

// The SMTP address of the sender or, failing that, of the user the message
// was sent for; else the stored address (an Exchange directory name), else
// the sender's name.
// With `name`, the display name that goes with the address chosen.
std::string read_sender(libpff_item_t* message, std::string* name = nullptr) {
    // The four sender entries are always read because the last fallback needs them too. The
    // sent-representing entries are read only when the sender has no SMTP address.
    AddressProperties sender{entry(message, kEntrySenderSmtp), entry(message, kEntrySenderEmail),
                             entry(message, kEntrySenderAddressType),
                             entry(message, kEntrySenderName)};
    // Takes the display name from the same property set as the address, so an address of the
    // represented user is paired with that user's name, not the sender's.
    auto chosen = [&](std::string address, const AddressProperties& p) {
        if (name != nullptr) *name = display_name_beside(p.display, address);
        return address;
    };
    if (auto smtp = smtp_address(sender)) return chosen(*smtp, sender);
    AddressProperties represented{entry(message, kEntrySentRepresentingSmtp),
                                  entry(message, kEntrySentRepresentingEmail),
                                  entry(message, kEntrySentRepresentingAddressType),
                                  entry(message, kEntrySentRepresentingName)};
    if (auto smtp = smtp_address(represented)) return chosen(*smtp, represented);
    // The final fallback still goes through `chosen`, so `name` is set even when sender_address
    // finds nothing and the address is "".
    return chosen(sender_address(sender).value_or(std::string()), sender);
}

// One recipient row: its raw type value (0 when unreadable) and the four address properties in the
// order AddressProperties takes them.
struct RecipientRow {
    std::uint32_t type = 0;
    AddressProperties address;
};

std::vector<RecipientRow> read_recipient_rows(libpff_item_t* message) {
    std::vector<RecipientRow> rows;
    pff::Item table = pff::recipients(message);
    // A message without a recipients table gives no rows rather than an error.
    if (!table) return rows;
    // Each recipient is one record set of the recipients item, so the loop index is also the
    // record set passed to item_string and item_u32.
    const int count = pff::record_set_count(table.get());
    for (int i = 0; i < count; ++i) {
        auto str = [&](std::uint32_t type) {
            return pff::item_string(table.get(), i, type, kPstPropertyLimit);
        };
        rows.push_back({pff::item_u32(table.get(), i, kEntryRecipientType).value_or(0),
                        {str(kEntrySmtpAddress), str(kEntryEmailAddress), str(kEntryAddressType),
                         str(kEntryDisplayName)}});
    }
    return rows;
}

// The recipients into the record, each with its display name.
void read_pst_recipients(libpff_item_t* message, ItemRecord& item) {
    for (const RecipientRow& row : read_recipient_rows(message)) {
        auto address = recipient_address(row.address);
        // A row whose address cannot be chosen or is empty is dropped together with its name, so
        // each address list stays the same length as its names list.
        if (!address || address->empty()) continue;
        std::string name = display_name_beside(row.address.display, *address);
        // Type 2 is cc, 3 is bcc, anything else to.
        auto [addresses, names] = row.type == 2   ? std::tie(item.cc, item.cc_names)
                                  : row.type == 3 ? std::tie(item.bcc, item.bcc_names)
                                                  : std::tie(item.to, item.to_names);
        addresses.push_back(std::move(*address));
        names.push_back(std::move(name));
    }
}

// The first body with words: plain text, then the HTML body as text, then
// the RTF body as text.
std::string choose_body(libpff_item_t* message, const std::string& plain, const std::string& html,
                        std::vector<Note>& notes) {
    // A plain body of only whitespace counts as missing, but it is still what is returned at the
    // end when neither HTML nor RTF gives text.
    if (!is_blank(plain)) return plain;
    if (!html.empty()) {
        std::string text = html_to_text(html);
        if (!text.empty()) return text;
    }
    // The RTF body is read only here, after plain text and HTML gave nothing, because it must be
    // decompressed; `over` stays 0 unless it was too large.
    std::size_t over = 0;
    if (auto rtf = pff::rtf_body(message, body_limit(), &over)) {
        std::string text = rtf_to_text(*rtf);
        if (!text.empty()) return text;
    }
    // Reached only when RTF gave no text, so an oversized RTF body is noted even though the plain
    // body, maybe blank, is returned.
    note_oversize("", "RTF", over, notes);
    return plain;
}

// Declared ahead because it and embedded_message_file call each other for messages attached inside
// attached messages; `depth` grows by one per level.
std::vector<RawAttachment> read_pst_attachments(libpff_item_t* message, int depth,
                                                std::vector<Note>& notes);

// A message attached to a message, as the bytes of a .msg file.
std::optional<std::vector<std::uint8_t>> embedded_message_file(libpff_item_t* item, int depth,
                                                               std::vector<Note>& notes) {
    MsgFileContent m;
    // The attached item's own properties fill the .msg contents; a missing message class defaults
    // to "IPM.Note" and other missing strings to "".
    m.message_class = entry(item, kEntryMessageClass).value_or("IPM.Note");
    m.subject = strip_subject_marker(entry(item, kEntrySubject).value_or(""));
    // Called without `name`, so the sender name below comes from the sender name entry alone, even
    // when the address is that of the represented user.
    m.sender_address = read_sender(item);
    m.sender_name = entry(item, kEntrySenderName).value_or("");
    m.transport_headers = entry(item, kEntryTransportHeaders).value_or("");
    m.message_id = entry(item, kEntryMessageId).value_or("");
    m.in_reply_to = entry(item, kEntryInReplyTo).value_or("");
    m.references = entry(item, kEntryReferences).value_or("");
    std::size_t plain_over = 0, html_over = 0, rtf_over = 0;
    m.body = pff::plain_text_body(item, body_limit(), &plain_over).value_or("");
    m.html = pff::html_body(item, body_limit(), &html_over).value_or("");
    // The RTF body is read only when the plain text is blank and there is no HTML at all, so
    // otherwise rtf_over stays 0 and no RTF note is added.
    if (is_blank(m.body) && m.html.empty())
        m.rtf = pff::rtf_body(item, body_limit(), &rtf_over).value_or("");
    note_oversize("embedded message: ", "plain-text", plain_over, notes);
    note_oversize("embedded message: ", "HTML", html_over, notes);
    note_oversize("embedded message: ", "RTF", rtf_over, notes);
    m.submit_time = pff::client_submit_time(item);
    m.delivery_time = pff::item_filetime(item, 0, kEntryDeliveryTime);
    for (const RecipientRow& row : read_recipient_rows(item)) {
        auto address = smtp_address(row.address);
        // Without an SMTP address, the stored email address is used unchanged. Rows with neither a
        // display name nor an address are dropped.
        if (!address) address = row.address.email;
        MsgFileRecipient r;
        // Cc (2) and bcc (3) are kept, and every other value, including an unreadable 0, is
        // written as 1.
        r.type = row.type == 2 || row.type == 3 ? row.type : 1;
        r.display_name = row.address.display.value_or("");
        r.address = address.value_or("");
        if (!r.display_name.empty() || !r.address.empty()) m.recipients.push_back(std::move(r));
    }
    // Nested attachments are read at depth + 1, so the recursion ends at kMaxEmbeddedDepth, where
    // a deeper message becomes a note instead.
    for (RawAttachment& a : read_pst_attachments(item, depth + 1, notes)) {
        m.attachments.push_back({std::move(a.name), std::move(a.content_type), std::move(a.data)});
    }
    // A failed write adds a note carrying the writer's error and returns nullopt, so the caller
    // leaves this attachment out.
    auto bytes = write_msg_file(m);
    if (!bytes) {
        notes.push_back(note_from(bytes.failure_with_prefix("embedded message not saved: ")));
        return std::nullopt;
    }
    return std::move(bytes).value();
}

// Takes the first non-blank of: the long filename, the short filename, the message subject, the
// attachment display name, and finally "embedded message". It then makes sure the result ends in
// .msg.
std::string embedded_message_name(libpff_item_t* attachment, libpff_item_t* item) {
    std::optional<std::string> name =
        pff::item_string(attachment, 0, kEntryAttachLongFilename, kPstPropertyLimit);
    if (!name || is_blank(*name)) {
        name = pff::item_string(attachment, 0, kEntryAttachFilename, kPstPropertyLimit);
    }
    // The message's subject before the attachment's display name, which
    // Outlook often decorates with the size ("message 1 (2.23 KB)").
    if (!name || is_blank(*name))
        name = strip_subject_marker(entry(item, kEntrySubject).value_or(""));
    // From here `name` always holds a value, because the subject step assigns a string even when
    // it is empty.
    if (is_blank(*name)) {
        name = pff::item_string(attachment, 0, kEntryDisplayName, kPstPropertyLimit).value_or("");
    }
    if (is_blank(*name)) name = "embedded message";
    // The suffix test ignores case, e.g. "Report.MSG" stays as it is, while "Report" and names
    // shorter than four characters get ".msg" appended.
    if (name->size() < 4 || ascii_lower(name->substr(name->size() - 4)) != ".msg") *name += ".msg";
    return *name;
}

std::vector<RawAttachment> read_pst_attachments(libpff_item_t* message, int depth,
                                                std::vector<Note>& notes) {
    std::vector<RawAttachment> out;
    // An attachment that cannot be opened or read, or an attached message that cannot be opened,
    // is skipped without a note. Only the depth limit and a failed .msg write add one.
    const int count = pff::attachment_count(message);
    for (int i = 0; i < count; ++i) {
        pff::Item att = pff::attachment(message, i);
        if (!att) continue;
        // Read before the kind is checked, so both ordinary and attached-message attachments carry
        // it; an absent content type becomes "".
        std::string content_type =
            pff::item_string(att.get(), 0, kEntryAttachContentType, kPstPropertyLimit)
                .value_or(std::string());
        if (pff::attachment_type(att.get()) == kAttachmentTypeItem) {
            // A message attached to this one: saved as a .msg file of its
            // own (never libpff's internal bytes), parsed like any .msg.
            if (depth >= kMaxEmbeddedDepth) {
                // The depth is checked before the attached item is fetched, so at or past the
                // limit the message is neither opened nor written.
                notes.push_back(corrupt_note(fmt::format(
                    "embedded message nested deeper than {} levels left out", kMaxEmbeddedDepth)));
                continue;
            }
            pff::Item item = pff::attached_item(att.get());
            if (!item) continue;
            auto file = embedded_message_file(item.get(), depth, notes);
            if (!file) continue;
            out.push_back(RawAttachment{embedded_message_name(att.get(), item.get()),
                                        std::move(*file), std::move(content_type)});
            continue;
        }
        std::optional<std::string> name =
            pff::item_string(att.get(), 0, kEntryAttachLongFilename, kPstPropertyLimit);
        if (!name) name = pff::item_string(att.get(), 0, kEntryAttachFilename, kPstPropertyLimit);
        // Fallback names count from 1, so the third attachment without any filename is named from
        // 3.
        if (!name) name = attachment_fallback_name(static_cast<std::size_t>(i) + 1);
        // A short read is kept as it came; only a nullopt from attachment_data drops the
        // attachment.
        auto data = pff::attachment_data(att.get(), kPstAttachmentLimit);
        if (!data) continue;
        out.push_back(RawAttachment{std::move(*name), std::move(*data), std::move(content_type)});
    }
    return out;
}

// What a contact card shows: its name, organisation, addresses and
// numbers, one labelled line each, then the notes written on it.
std::string contact_text(libpff_item_t* message, const std::string& notes) {
    struct Field {
        const char* label;  // empty: the line is the value alone
        std::uint32_t entry;
    };
    // Lines come out in this table's order, and blank or absent values are skipped, so a card with
    // only a phone number gives one line.
    static constexpr Field kFields[] = {
        {"", LIBPFF_ENTRY_TYPE_DISPLAY_NAME},
        {"Company: ", LIBPFF_ENTRY_TYPE_CONTACT_COMPANY_NAME},
        {"Department: ", LIBPFF_ENTRY_TYPE_CONTACT_DEPARTMENT_NAME},
        {"Job title: ", LIBPFF_ENTRY_TYPE_CONTACT_JOB_TITLE},
        {"E-mail: ", LIBPFF_ENTRY_TYPE_CONTACT_EMAIL_ADDRESS_1},
        {"E-mail 2: ", LIBPFF_ENTRY_TYPE_CONTACT_EMAIL_ADDRESS_2},
        {"E-mail 3: ", LIBPFF_ENTRY_TYPE_CONTACT_EMAIL_ADDRESS_3},
        {"Business phone: ", LIBPFF_ENTRY_TYPE_CONTACT_BUSINESS_PHONE_NUMBER_1},
        {"Business phone 2: ", LIBPFF_ENTRY_TYPE_CONTACT_BUSINESS_PHONE_NUMBER_2},
        {"Home phone: ", LIBPFF_ENTRY_TYPE_CONTACT_HOME_PHONE_NUMBER},
        {"Mobile phone: ", LIBPFF_ENTRY_TYPE_CONTACT_MOBILE_PHONE_NUMBER},
        {"Business fax: ", LIBPFF_ENTRY_TYPE_CONTACT_BUSINESS_FAX_NUMBER},
        {"Address: ", LIBPFF_ENTRY_TYPE_CONTACT_POSTAL_ADDRESS},
        {"Office: ", LIBPFF_ENTRY_TYPE_CONTACT_OFFICE_LOCATION},
        {"City: ", LIBPFF_ENTRY_TYPE_CONTACT_LOCALITY},
        {"Country: ", LIBPFF_ENTRY_TYPE_CONTACT_COUNTRY},
    };
    std::string out;
    for (const Field& field : kFields) {
        const std::optional<std::string> value = entry(message, field.entry);
        if (!value || is_blank(*value)) continue;
        // A newline goes only between lines, so the text neither starts nor ends with one.
        if (!out.empty()) out.push_back('\n');
        out += field.label;
        // The label is kept as written, while the value is trimmed of surrounding whitespace.
        out += trim_unicode(*value);
    }
    // The notes, which are the chosen body, follow after a blank line, e.g. "Front desk\nCompany:
    // Acme\n\nCall after noon".
    if (!is_blank(notes)) {
        if (!out.empty()) out += "\n\n";
        out += notes;
    }
    return out;
}

}  // namespace

ItemRecord read_pst_message(libpff_item_t* message, const PstMessagePlace& place,
                            std::optional<MessageIdentifiers> ids) {
    ItemRecord item;
    // The libpff type, 0 when unreadable, decides both the type name and whether calendar fields
    // are read below.
    const int type = pff::item_type(message);
    item.item_type = pst_item_type_name(type, entry(message, kEntryMessageClass).value_or(""));
    item.subject = read_pst_subject(message);
    // read_sender also fills from_name with the display name paired with the address it chose.
    item.from = read_sender(message, &item.from_name);
    read_pst_recipients(message, item);
    // The submit time comes first. A value that filetime_to_rfc3339 rejects leaves the date empty,
    // so the delivery time is tried next.
    if (auto submitted = pff::client_submit_time(message)) {
        item.date = filetime_to_rfc3339(*submitted).value_or(std::string());
    }
    // A message received but never submitted from this store (some
    // Inbox items) still has the time it arrived.
    if (item.date.empty()) {
        if (auto delivered = pff::item_filetime(message, 0, kEntryDeliveryTime)) {
            item.date = filetime_to_rfc3339(*delivered).value_or(std::string());
        }
    }
    // Identifiers already derived by the thread scan are reused, so their entries are not read a
    // second time. Otherwise they are derived here from the subject just read.
    if (!ids) {
        ids = read_identifiers(message, place.mailbox_path, place.folder_path, item.subject,
                               place.index);
    }
    item.message_id = std::move(ids->message_id);
    item.in_reply_to = std::move(ids->in_reply_to);
    item.references = std::move(ids->references);
    // Both bodies are read before one is chosen, so both oversize notes are added even when only
    // one body is used.
    std::size_t plain_over = 0, html_over = 0;
    const std::string plain =
        pff::plain_text_body(message, body_limit(), &plain_over).value_or(std::string());
    item.body_html = pff::html_body(message, body_limit(), &html_over).value_or(std::string());
    note_oversize("", "plain-text", plain_over, item.notes);
    note_oversize("", "HTML", html_over, item.notes);
    // body_html keeps the raw HTML, while body gets the first text found, which may be plain text,
    // converted HTML or converted RTF.
    item.body = choose_body(message, plain, item.body_html, item.notes);
    // Attachments of the message itself start at depth 0, so attached messages may nest
    // kMaxEmbeddedDepth levels.
    item.raw_attachments = read_pst_attachments(message, 0, item.notes);
    item.file_path = place.display_path;
    item.folder_path = place.folder_path;
    // A body left out at the limit is no empty body.
    if (plain.empty() && item.body_html.empty() && plain_over == 0 && html_over == 0 &&
        item.raw_attachments.empty() && item.item_type != "contact") {
        // Contacts are left out of this check because their text comes from the card fields rather
        // than the bodies.
        item.notes.push_back(status_note(NoteKind::empty_message));
    }
    // Runs after choose_body and after the empty check, so the chosen body becomes the notes
    // section of the card text.
    if (item.item_type == "contact") item.body = contact_text(message, item.body);
    // Runs last, after the body is final, because CalendarMessageFields takes the sender, the
    // recipient lists and both bodies.
    if (type == kPstTypeAppointment || type == kPstTypeMeeting || type == kPstTypeTask) {
        CalendarMessageFields fields{item.from, &item.to,  &item.cc,
                                     &item.bcc, item.body, item.body_html};
        item.calendar = read_calendar_fields(message, type, fields);
    }
    return item;
}

}  // namespace corvel
