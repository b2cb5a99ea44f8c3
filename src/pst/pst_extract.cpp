#include "pst/pst_extract.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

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

// Depth-first walk shared by the thread scan and the extraction, so both
// see the same messages at the same (folder path, index) positions.
// Children are pushed in index order and popped from the end: siblings are
// visited in reverse index order, messages of a folder in index order.
template <class Visit>
void walk_mailbox(pff::Item root, Visit&& visit) {
    struct FolderEntry {
        std::string path;
        pff::Item folder;
    };
    std::vector<FolderEntry> stack;
    stack.push_back({std::string(), std::move(root)});
    while (!stack.empty()) {
        FolderEntry entry = std::move(stack.back());
        stack.pop_back();
        const int messages = pff::sub_message_count(entry.folder.get());
        for (int i = 0; i < messages; ++i) {
            pff::Item message = pff::sub_message(entry.folder.get(), i);
            if (!message) continue;
            visit(entry.path, static_cast<std::uint64_t>(i), message.get());
        }
        const int folders = pff::sub_folder_count(entry.folder.get());
        for (int i = 0; i < folders; ++i) {
            pff::Item child = pff::sub_folder(entry.folder.get(), i);
            if (!child) continue;
            std::string name = pff::folder_name(child.get());
            stack.push_back({join_folder_path(entry.path, name), std::move(child)});
        }
    }
}

std::string read_subject(libpff_item_t* message) {
    return strip_subject_marker(
        pff::message_string(message, kEntrySubject, kPstPropertyLimit).value_or(std::string()));
}

MessageIdentifiers read_identifiers(libpff_item_t* message, const std::string& mailbox_path,
                                    const std::string& folder_path, const std::string& subject,
                                    std::uint64_t index) {
    IdentifierSources src;
    src.message_id = pff::message_string(message, kEntryMessageId, kPstPropertyLimit);
    src.in_reply_to = pff::message_string(message, kEntryInReplyTo, kPstPropertyLimit);
    src.references = pff::message_string(message, kEntryReferences, kPstPropertyLimit);
    src.transport_headers = [message] {
        return pff::message_string(message, kEntryTransportHeaders, kPstPropertyLimit);
    };
    src.mailbox_path = mailbox_path;
    src.folder_path = folder_path;
    src.subject = subject;
    src.index = index;
    return derive_message_identifiers(src);
}

RecipientLists read_pst_recipients(libpff_item_t* message) {
    RecipientLists lists;
    pff::Item table = pff::recipients(message);
    if (!table) return lists;
    const int rows = pff::record_set_count(table.get());
    for (int i = 0; i < rows; ++i) {
        route_recipient(lists, pff::item_u32(table.get(), i, kEntryRecipientType).value_or(0),
                        pff::item_string(table.get(), i, kEntryEmailAddress, kPstPropertyLimit),
                        pff::item_string(table.get(), i, kEntryDisplayName, kPstPropertyLimit));
    }
    return lists;
}

std::vector<RawAttachment> read_pst_attachments(libpff_item_t* message) {
    std::vector<RawAttachment> out;
    const int count = pff::attachment_count(message);
    for (int i = 0; i < count; ++i) {
        pff::Item att = pff::attachment(message, i);
        if (!att) continue;
        std::optional<std::string> name =
            pff::item_string(att.get(), 0, kEntryAttachLongFilename, kPstPropertyLimit);
        if (!name) name = pff::item_string(att.get(), 0, kEntryAttachFilename, kPstPropertyLimit);
        if (!name) name = attachment_fallback_name(static_cast<std::size_t>(i) + 1);
        auto data = pff::attachment_data(att.get(), kPstAttachmentLimit);
        if (!data) continue;
        out.push_back(RawAttachment{std::move(*name), std::move(*data)});
    }
    return out;
}

ItemRecord read_item(libpff_item_t* message, const std::string& mailbox_path,
                     const std::string& display_path, const std::string& folder_path,
                     std::uint64_t index, const ThreadMap& threads) {
    ItemRecord item;
    const int type = pff::item_type(message);
    item.item_type = pst_item_type_name(type);
    item.subject = read_subject(message);
    auto sender = pff::message_string(message, kEntrySenderEmail, kPstPropertyLimit);
    if (!sender || sender->empty()) {
        sender = pff::message_string(message, kEntrySenderName, kPstPropertyLimit);
    }
    item.from = sender.value_or(std::string());
    RecipientLists recipients = read_pst_recipients(message);
    item.to = std::move(recipients.to);
    item.cc = std::move(recipients.cc);
    item.bcc = std::move(recipients.bcc);
    if (auto submitted = pff::client_submit_time(message)) {
        item.date = filetime_to_rfc3339(*submitted).value_or(std::string());
    }
    MessageIdentifiers ids =
        read_identifiers(message, mailbox_path, folder_path, item.subject, index);
    item.message_id = std::move(ids.message_id);
    item.in_reply_to = std::move(ids.in_reply_to);
    item.references = std::move(ids.references);
    item.body = pff::plain_text_body(message, kPstBodyLimit).value_or(std::string());
    item.body_html = pff::html_body(message, kPstBodyLimit).value_or(std::string());
    item.raw_attachments = read_pst_attachments(message);
    item.file_path = display_path;
    item.folder_path = folder_path;
    if (item.body.empty() && item.body_html.empty() && item.raw_attachments.empty()) {
        item.notes.emplace_back("empty body and no attachments");
    }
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

// Counts what passes through so the final batch can carry the total even
// when the extraction stopped half-way.
class CountingSink final : public MailboxSink {
public:
    explicit CountingSink(MailboxSink& inner) : inner_(inner) {}
    void progress(std::string text) override { inner_.progress(std::move(text)); }
    void batch(std::vector<ItemRecord> items, std::uint64_t offset, bool final) override {
        sent_ += items.size();
        inner_.batch(std::move(items), offset, final);
    }
    void problem(std::string line) override { inner_.problem(std::move(line)); }
    std::uint64_t sent() const { return sent_; }

private:
    MailboxSink& inner_;
    std::uint64_t sent_ = 0;
};

}  // namespace

PstBatcher::PstBatcher(MailboxSink& sink, std::string display_path, std::string_view kind)
    : sink_(sink), display_path_(std::move(display_path)), kind_(kind) {
    batch_.reserve(kPstBatchSize);
}

void PstBatcher::add(ItemRecord item) {
    batch_.push_back(std::move(item));
    if (batch_.size() >= kPstBatchSize) flush();
}

std::uint64_t PstBatcher::finish() {
    if (!batch_.empty()) flush();
    return sent_;
}

void PstBatcher::flush() {
    if (sent_ == 0) sink_.progress(fmt::format("Extracting {}: {}", kind_, display_path_));
    const std::uint64_t size = batch_.size();
    sink_.batch(std::exchange(batch_, {}), sent_, false);
    sent_ += size;
    batch_.reserve(kPstBatchSize);
}

Result<ThreadMap> scan_pst_threads(const std::filesystem::path& path, MailboxSink* sink) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && size > kPstThreadScanLimit) {
        const double gib = 1024.0 * 1024.0 * 1024.0;
        if (sink != nullptr) {
            sink->problem(fmt::format(
                "info: PST thread scan skipped for large file ({:.1f} GB > {:.1f} GB "
                "threshold); thread/parent IDs will be omitted to avoid excessive "
                "memory usage",
                static_cast<double>(size) / gib, static_cast<double>(kPstThreadScanLimit) / gib));
        }
        return ThreadMap{};
    }

    Result<pff::File> file = open_mailbox(path, " (thread scan)");
    if (!file) return make_error(file.error());
    const std::string mailbox_path = path.string();
    std::vector<ThreadRecord> records;
    walk_mailbox(file->take_root_folder(), [&](const std::string& folder_path, std::uint64_t index,
                                               libpff_item_t* message) {
        const std::string subject = read_subject(message);
        MessageIdentifiers ids =
            read_identifiers(message, mailbox_path, folder_path, subject, index);
        records.push_back(ThreadRecord{std::move(ids.message_id), std::move(ids.in_reply_to),
                                       std::move(ids.references)});
    });
    return build_thread_map(records);
}

Result<std::uint64_t> extract_pst(const std::filesystem::path& path,
                                  const std::string& display_path, MailboxSink& sink) {
    sink.progress(fmt::format("Scanning PST index: {}", display_path));
    Result<ThreadMap> threads = scan_pst_threads(path, &sink);
    if (!threads) return make_error(threads.error());

    Result<pff::File> file = open_mailbox(path, "");
    if (!file) return make_error(file.error());

    const std::string mailbox_path = path.string();
    PstBatcher batcher(sink, display_path);
    walk_mailbox(file->take_root_folder(), [&](const std::string& folder_path, std::uint64_t index,
                                               libpff_item_t* message) {
        batcher.add(read_item(message, mailbox_path, display_path, folder_path, index, *threads));
    });
    return batcher.finish();
}

void stream_pst(const std::filesystem::path& path, const std::string& display_path, MailboxSink& sink,
                const PstRuntimeCounters& counters) {
    CountingSink counting(sink);
    std::string error;
    try {
        Result<std::uint64_t> result = extract_pst(path, display_path, counting);
        if (result) {
            if (counters.pst_items != nullptr) counters.pst_items->fetch_add(*result);
        } else {
            error = result.error();
        }
    } catch (const std::exception& e) {
        error = e.what();
        if (error.empty()) error = "unexpected failure";
    } catch (...) {
        error = "unexpected failure";
    }
    if (!error.empty()) {
        sink.problem(fmt::format("PST streaming error {}: {}", display_path, error));
        if (counters.libpff_failed != nullptr) counters.libpff_failed->fetch_add(1);
    }
    try {
        sink.batch({}, counting.sent(), true);
    } catch (...) {
        // The receiver is gone; nothing is left to tell.
    }
}

}  // namespace corvel
