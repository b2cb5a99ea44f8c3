/*
 * Builds the item record of one .msg file: it opens the compound file once, reads the message and
 * then its attachments from that same open, derives thread ids, and moves the message's fields
 * into an ItemRecord.
 */
#include "parser/msg_record.h"

#include "parser/msg_reader.h"

namespace corvel {

Result<ItemRecord> read_msg_record(const std::filesystem::path& path) {
    // One open serves both reads: the attachment list can only fail where
    // the message read already failed.
    auto cfb = open_msg_file(path);
    if (!cfb) return cfb.failure();
    MsgMessage msg = read_msg(*cfb);
    // Attachment notes are appended to msg.notes, so the notes must be moved into the record only
    // after this call.
    std::vector<MsgAttachment> attachments = read_msg_attachments(*cfb, &msg.notes);
    // This has to run before message_id, in_reply_to and references are moved out below, since
    // moved-from strings would be empty.
    const ThreadIds ids = compute_thread_ids(msg.message_id, msg.in_reply_to, msg.references);

    ItemRecord record;
    // The message class is the only field mapped rather than moved.
    record.item_type = msg_item_type(msg.message_class);
    record.from = std::move(msg.from);
    record.to = std::move(msg.to);
    record.cc = std::move(msg.cc);
    record.bcc = std::move(msg.bcc);
    record.from_name = std::move(msg.from_name);
    record.to_names = std::move(msg.to_names);
    record.cc_names = std::move(msg.cc_names);
    record.bcc_names = std::move(msg.bcc_names);
    record.subject = std::move(msg.subject);
    record.date = std::move(msg.date);
    record.message_id = std::move(msg.message_id);
    record.in_reply_to = std::move(msg.in_reply_to);
    record.references = std::move(msg.references);
    record.body = std::move(msg.body);
    record.body_html = std::move(msg.html);
    record.raw_attachments = std::move(attachments);
    record.parent_id = ids.parent_id;
    record.thread_id = ids.thread_id;
    record.calendar = std::move(msg.calendar);
    record.notes = std::move(msg.notes);
    return record;
}

}  // namespace corvel
