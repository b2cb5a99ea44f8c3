#include "pst/pst_extract.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/unicode.h"
#include "mail/html_text.h"
#include "mail/mail_address.h"
#include "mail/mailbox_batcher.h"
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
constexpr std::uint32_t kEntryDeliveryTime = 0x0E06;
constexpr int kAttachmentTypeItem = 'i';
// Messages attached to attached messages are written into the outer .msg
// down to this depth; deeper ones are left out (the run's own depth limit
// applies to the .msg files as they are parsed).
constexpr int kMaxEmbeddedDepth = 8;

Result<pff::File> open_mailbox(const std::filesystem::path& path, std::string_view suffix) {
    auto opened = pff::File::open(path);
    if (auto* file = std::get_if<pff::File>(&opened)) return std::move(*file);
    switch (std::get<pff::File::OpenError>(opened).step) {
        case pff::File::Step::initialize:
            return make_error(fmt::format("libpff_file_initialize failed{}", suffix));
        case pff::File::Step::invalid_path:
            return make_error("invalid path");
        case pff::File::Step::open:
            return make_error(fmt::format("libpff_file_open failed{}", suffix));
        case pff::File::Step::root_folder:
            break;
    }
    return make_error(fmt::format("libpff_file_get_root_folder failed{}", suffix));
}

// Where the thread scan found every message, so that the extraction reaches
// the same messages without reading each folder's tables a second time
// (libpff re-reads a folder's contents and hierarchy tables for every new
// folder item, and that costs about as much as reading its messages): the
// folders in walk order, each with its parent, and the messages of each
// folder that could be opened, with their index in the folder. About eight
// bytes a message, beside the thread scan's identifiers.
struct WalkPlan {
    struct Message {
        std::uint32_t index;
        std::uint32_t id;
    };
    struct Folder {
        std::string path;
        std::uint32_t id = 0;
        // Index of the parent folder in `folders`; unused for the root.
        std::size_t parent = 0;
        std::vector<Message> messages;
    };
    std::vector<Folder> folders;
    // False when some identifier could not be read: the extraction then
    // walks the folders again.
    bool complete = true;
};

// Depth-first walk shared by the thread scan and the extraction, so both
// see the same messages at the same (folder path, index) positions.
// Children are pushed in index order and popped from the end: siblings are
// visited in reverse index order, messages of a folder in index order. With
// `plan`, records where each message was found.
template <class Visit>
void walk_mailbox(pff::Item root, Visit&& visit, WalkPlan* plan = nullptr) {
    struct FolderEntry {
        std::string path;
        pff::Item folder;
        std::optional<std::uint32_t> id;
        std::size_t parent = 0;
    };
    std::vector<FolderEntry> stack;
    stack.push_back({std::string(), std::move(root), std::nullopt, 0});
    while (!stack.empty()) {
        FolderEntry entry = std::move(stack.back());
        stack.pop_back();
        WalkPlan::Folder* planned = nullptr;
        const std::size_t plan_index = plan != nullptr ? plan->folders.size() : 0;
        if (plan != nullptr) {
            planned = &plan->folders.emplace_back();
            planned->path = entry.path;
            planned->id = entry.id.value_or(0);
            planned->parent = entry.parent;
            if (plan_index > 0 && !entry.id) plan->complete = false;
        }
        const int messages = pff::sub_message_count(entry.folder.get());
        for (int i = 0; i < messages; ++i) {
            // A message libpff cannot open is still visited (as null), so
            // that it is reported and positions stay the same in both walks.
            pff::Item message = pff::sub_message(entry.folder.get(), i);
            if (planned != nullptr) {
                const std::optional<std::uint32_t> id =
                    message ? pff::identifier(message.get()) : std::nullopt;
                if (!id) plan->complete = false;
                planned->messages.push_back({static_cast<std::uint32_t>(i), id.value_or(0)});
            }
            visit(entry.path, static_cast<std::uint64_t>(i), message.get());
        }
        const int folders = pff::sub_folder_count(entry.folder.get());
        for (int i = 0; i < folders; ++i) {
            pff::Item child = pff::sub_folder(entry.folder.get(), i);
            if (!child) continue;
            std::string name = pff::folder_name(child.get());
            std::optional<std::uint32_t> id;
            if (plan != nullptr) id = pff::identifier(child.get());
            stack.push_back({join_folder_path(entry.path, name), std::move(child), id, plan_index});
        }
    }
}

// The walk again along a complete plan: the same messages in the same
// order, reached through the item tree. A message that cannot be reached
// again (libpff found it through the same tree the first time) is visited
// with a null item, so that positions stay those of the plan's walk.
template <class Visit>
void replay_walk(pff::Item root, const WalkPlan& plan, Visit&& visit) {
    const std::size_t count = plan.folders.size();
    // A folder's item is kept until its last sub-folder has been reached.
    std::vector<std::size_t> last_use(count);
    for (std::size_t f = 0; f < count; ++f) {
        last_use[f] = f;
        if (f > 0) last_use[plan.folders[f].parent] = f;
    }
    std::vector<pff::Item> items(count);
    for (std::size_t f = 0; f < count; ++f) {
        const WalkPlan::Folder& folder = plan.folders[f];
        pff::Item item;
        if (f == 0) {
            item = std::move(root);
        } else if (items[folder.parent]) {
            item = pff::sub_item(items[folder.parent].get(), folder.id);
        }
        for (const WalkPlan::Message& m : folder.messages) {
            pff::Item message;
            if (item) message = pff::sub_item(item.get(), m.id);
            visit(folder.path, static_cast<std::uint64_t>(m.index), message.get());
        }
        items[f] = std::move(item);
        if (f > 0 && last_use[folder.parent] == f) items[folder.parent].reset();
        if (last_use[f] == f) items[f].reset();
    }
}

std::string read_subject(libpff_item_t* message) {
    return strip_subject_marker(
        pff::message_string(message, kEntrySubject, kPstPropertyLimit).value_or(std::string()));
}

// The identifier entries of a message; the transport headers are read
// only when one of them is missing.
IdentifierSources identifier_sources(libpff_item_t* message, const std::string& mailbox_path,
                                     const std::string& folder_path, std::uint64_t index) {
    IdentifierSources src;
    src.message_id = pff::message_string(message, kEntryMessageId, kPstPropertyLimit);
    src.in_reply_to = pff::message_string(message, kEntryInReplyTo, kPstPropertyLimit);
    src.references = pff::message_string(message, kEntryReferences, kPstPropertyLimit);
    src.transport_headers = [message] {
        return pff::message_string(message, kEntryTransportHeaders, kPstPropertyLimit);
    };
    src.mailbox_path = mailbox_path;
    src.folder_path = folder_path;
    src.index = index;
    return src;
}

MessageIdentifiers read_identifiers(libpff_item_t* message, const std::string& mailbox_path,
                                    const std::string& folder_path, const std::string& subject,
                                    std::uint64_t index) {
    IdentifierSources src = identifier_sources(message, mailbox_path, folder_path, index);
    src.subject = subject;
    return derive_message_identifiers(src);
}

std::optional<std::string> entry(libpff_item_t* message, std::uint32_t type) {
    return pff::message_string(message, type, kPstPropertyLimit);
}

// The SMTP address of the sender or, failing that, of the user the message
// was sent for; else the stored address (an Exchange directory name), else
// the sender's name.
// With `name`, the display name that goes with the address chosen.
std::string read_sender(libpff_item_t* message, std::string* name = nullptr) {
    AddressProperties sender{entry(message, kEntrySenderSmtp), entry(message, kEntrySenderEmail),
                             entry(message, kEntrySenderAddressType),
                             entry(message, kEntrySenderName)};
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
    return chosen(sender_address(sender).value_or(std::string()), sender);
}

struct RecipientRow {
    std::uint32_t type = 0;
    AddressProperties address;
};

std::vector<RecipientRow> read_recipient_rows(libpff_item_t* message) {
    std::vector<RecipientRow> rows;
    pff::Item table = pff::recipients(message);
    if (!table) return rows;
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
std::string choose_body(libpff_item_t* message, const std::string& plain, const std::string& html) {
    if (!is_blank(plain)) return plain;
    if (!html.empty()) {
        std::string text = html_to_text(html);
        if (!text.empty()) return text;
    }
    if (auto rtf = pff::rtf_body(message, kPstBodyLimit)) {
        std::string text = rtf_to_text(*rtf);
        if (!text.empty()) return text;
    }
    return plain;
}

std::vector<RawAttachment> read_pst_attachments(libpff_item_t* message, int depth,
                                                std::vector<std::string>& notes);

// A message attached to a message, as the bytes of a .msg file.
std::optional<std::vector<std::uint8_t>> embedded_message_file(libpff_item_t* item, int depth,
                                                               std::vector<std::string>& notes) {
    MsgFileContent m;
    m.message_class = entry(item, kEntryMessageClass).value_or("IPM.Note");
    m.subject = strip_subject_marker(entry(item, kEntrySubject).value_or(""));
    m.sender_address = read_sender(item);
    m.sender_name = entry(item, kEntrySenderName).value_or("");
    m.transport_headers = entry(item, kEntryTransportHeaders).value_or("");
    m.message_id = entry(item, kEntryMessageId).value_or("");
    m.in_reply_to = entry(item, kEntryInReplyTo).value_or("");
    m.references = entry(item, kEntryReferences).value_or("");
    m.body = pff::plain_text_body(item, kPstBodyLimit).value_or("");
    m.html = pff::html_body(item, kPstBodyLimit).value_or("");
    if (is_blank(m.body) && m.html.empty()) m.rtf = pff::rtf_body(item, kPstBodyLimit).value_or("");
    m.submit_time = pff::client_submit_time(item);
    m.delivery_time = pff::item_filetime(item, 0, kEntryDeliveryTime);
    for (const RecipientRow& row : read_recipient_rows(item)) {
        auto address = smtp_address(row.address);
        if (!address) address = row.address.email;
        MsgFileRecipient r;
        r.type = row.type == 2 || row.type == 3 ? row.type : 1;
        r.display_name = row.address.display.value_or("");
        r.address = address.value_or("");
        if (!r.display_name.empty() || !r.address.empty()) m.recipients.push_back(std::move(r));
    }
    for (RawAttachment& a : read_pst_attachments(item, depth + 1, notes)) {
        m.attachments.push_back({std::move(a.name), std::move(a.content_type), std::move(a.data)});
    }
    auto bytes = write_msg_file(m);
    if (!bytes) {
        notes.push_back(fmt::format("embedded message not saved: {}", bytes.error()));
        return std::nullopt;
    }
    return std::move(bytes).value();
}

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
    if (is_blank(*name)) {
        name = pff::item_string(attachment, 0, kEntryDisplayName, kPstPropertyLimit).value_or("");
    }
    if (is_blank(*name)) name = "embedded message";
    if (name->size() < 4 || ascii_lower(name->substr(name->size() - 4)) != ".msg") *name += ".msg";
    return *name;
}

std::vector<RawAttachment> read_pst_attachments(libpff_item_t* message, int depth,
                                                std::vector<std::string>& notes) {
    std::vector<RawAttachment> out;
    const int count = pff::attachment_count(message);
    for (int i = 0; i < count; ++i) {
        pff::Item att = pff::attachment(message, i);
        if (!att) continue;
        std::string content_type =
            pff::item_string(att.get(), 0, kEntryAttachContentType, kPstPropertyLimit)
                .value_or(std::string());
        if (pff::attachment_type(att.get()) == kAttachmentTypeItem) {
            // A message attached to this one: saved as a .msg file of its
            // own (never libpff's internal bytes), parsed like any .msg.
            if (depth >= kMaxEmbeddedDepth) {
                notes.push_back(fmt::format(
                    "embedded message nested deeper than {} levels left out", kMaxEmbeddedDepth));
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
        if (!name) name = attachment_fallback_name(static_cast<std::size_t>(i) + 1);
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
        if (!out.empty()) out.push_back('\n');
        out += field.label;
        out += trim_unicode(*value);
    }
    if (!is_blank(notes)) {
        if (!out.empty()) out += "\n\n";
        out += notes;
    }
    return out;
}

ItemRecord read_item(libpff_item_t* message, const std::string& mailbox_path,
                     const std::string& display_path, const std::string& folder_path,
                     std::uint64_t index, const ThreadMap& threads) {
    ItemRecord item;
    const int type = pff::item_type(message);
    item.item_type = pst_item_type_name(type, entry(message, kEntryMessageClass).value_or(""));
    item.subject = read_subject(message);
    item.from = read_sender(message, &item.from_name);
    read_pst_recipients(message, item);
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
    MessageIdentifiers ids =
        read_identifiers(message, mailbox_path, folder_path, item.subject, index);
    item.message_id = std::move(ids.message_id);
    item.in_reply_to = std::move(ids.in_reply_to);
    item.references = std::move(ids.references);
    const std::string plain = pff::plain_text_body(message, kPstBodyLimit).value_or(std::string());
    item.body_html = pff::html_body(message, kPstBodyLimit).value_or(std::string());
    item.body = choose_body(message, plain, item.body_html);
    item.raw_attachments = read_pst_attachments(message, 0, item.notes);
    item.file_path = display_path;
    item.folder_path = folder_path;
    if (plain.empty() && item.body_html.empty() && item.raw_attachments.empty() &&
        item.item_type != "contact") {
        item.notes.emplace_back("empty body and no attachments");
    }
    if (item.item_type == "contact") item.body = contact_text(message, item.body);
    if (auto links = threads.find(item.message_id); links != threads.end()) {
        item.parent_id = links->second.parent_id;
        item.thread_id = links->second.thread_id;
    }
    if (type == kPstTypeAppointment || type == kPstTypeMeeting || type == kPstTypeTask) {
        CalendarMessageFields fields{item.from, &item.to,  &item.cc,
                                     &item.bcc, item.body, item.body_html};
        item.calendar = read_calendar_fields(message, type, fields);
    }
    return item;
}

}  // namespace

namespace {

// Above the size limit the scan is skipped with a notice to `sink`.
bool thread_scan_skipped(const std::filesystem::path& path, MailboxSink* sink) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size <= kPstThreadScanLimit) return false;
    const double gib = 1024.0 * 1024.0 * 1024.0;
    if (sink != nullptr) {
        sink->problem(fmt::format(
            "info: PST thread scan skipped for large file ({:.1f} GB > {:.1f} GB "
            "threshold); thread/parent IDs will be omitted to avoid excessive "
            "memory usage",
            static_cast<double>(size) / gib, static_cast<double>(kPstThreadScanLimit) / gib));
    }
    return true;
}

// Reads only what threading needs: the three identifier entries, the
// transport headers when one is missing, and the subject only for a
// synthetic identifier.
ThreadMap scan_threads(pff::Item root, const std::string& mailbox_path, MailboxSink* sink,
                       WalkPlan* plan = nullptr) {
    std::vector<ThreadRecord> records;
    std::uint64_t position = 0;
    walk_mailbox(
        std::move(root),
        [&](const std::string& folder_path, std::uint64_t index, libpff_item_t* message) {
            if (sink != nullptr && !sink->reading(MailboxPass::Scan, position++)) return;
            if (message == nullptr) {
                if (sink != nullptr) sink->read_done();
                return;
            }
            IdentifierSources src = identifier_sources(message, mailbox_path, folder_path, index);
            src.read_subject = [message] { return read_subject(message); };
            MessageIdentifiers ids = derive_message_identifiers(src);
            records.push_back(ThreadRecord{std::move(ids.message_id), std::move(ids.in_reply_to),
                                           std::move(ids.references)});
            if (sink != nullptr) sink->read_done();
        },
        plan);
    return build_thread_map(records);
}

}  // namespace

Result<ThreadMap> scan_pst_threads(const std::filesystem::path& path, MailboxSink* sink) {
    if (thread_scan_skipped(path, sink)) return ThreadMap{};
    Result<pff::File> file = open_mailbox(path, " (thread scan)");
    if (!file) return file.failure();
    return scan_threads(file->take_root_folder(), path.string(), sink);
}

Result<std::uint64_t> extract_pst(const std::filesystem::path& path,
                                  const std::string& display_path, MailboxSink& sink) {
    sink.progress(fmt::format("Scanning PST index: {}", display_path));
    // One open file for both walks: the second finds libpff's index and
    // block caches warm. Its failure is reported as the scan's when the
    // scan runs first.
    const bool scan = !thread_scan_skipped(path, &sink);
    Result<pff::File> file = open_mailbox(path, scan ? " (thread scan)" : "");
    if (!file) return file.failure();

    const std::string mailbox_path = path.string();
    ThreadMap threads;
    WalkPlan plan;
    pff::Item root = file->take_root_folder();
    if (scan) {
        threads = scan_threads(std::move(root), mailbox_path, &sink, &plan);
        root = file->root_folder();
        if (!root) return make_error("libpff_file_get_root_folder failed");
    }
    MailboxBatcher batcher(sink, display_path, "PST");
    std::uint64_t position = 0;
    auto extract = [&](const std::string& folder_path, std::uint64_t index,
                       libpff_item_t* message) {
        // The position is that of the scan's walk even for a message that
        // could not be reached again.
        const std::uint64_t at = position++;
        if (!sink.reading(MailboxPass::Extract, at)) return;
        if (message == nullptr) {
            sink.read_done();
            sink.message_lost(make_error(
                ErrorKind::corrupt, fmt::format("message {} of folder \"{}\" could not be read",
                                                index + 1, folder_path)));
            return;
        }
        ItemRecord item =
            read_item(message, mailbox_path, display_path, folder_path, index, threads);
        sink.read_done();
        batcher.add(std::move(item));
    };
    if (scan && plan.complete) {
        replay_walk(std::move(root), plan, extract);
    } else {
        walk_mailbox(std::move(root), extract);
    }
    return batcher.finish();
}

void stream_pst(const std::filesystem::path& path, const std::string& display_path,
                MailboxSink& sink, const PstRuntimeCounters& counters) {
    CountingSink counting(sink);
    std::optional<Error> error;
    try {
        Result<std::uint64_t> result = extract_pst(path, display_path, counting);
        if (result) {
            if (counters.pst_items != nullptr) counters.pst_items->fetch_add(*result);
        } else {
            error = result.failure();
        }
    } catch (const std::exception& e) {
        error = make_error(*e.what() ? e.what() : "unexpected failure");
    } catch (...) {
        error = make_error("unexpected failure");
    }
    if (error) {
        std::string line = fmt::format("PST streaming error {}: {}", display_path, error->message);
        sink.failed(std::move(*error), std::move(line));
        if (counters.libpff_failed != nullptr) counters.libpff_failed->fetch_add(1);
    }
    try {
        sink.batch({}, counting.sent(), true);
    } catch (...) {
        // The receiver is gone; nothing is left to tell.
    }
}

}  // namespace corvel
