#include "mail/mailbox_batcher.h"

#include <fmt/format.h>

#include <utility>

#include "mail/mailbox_rules.h"

namespace corvel {

MailboxBatcher::MailboxBatcher(MailboxSink& sink, std::string display_path, std::string_view kind)
    : MailboxBatcher(sink, std::move(display_path), kind, sink.first_offset()) {}

MailboxBatcher::MailboxBatcher(MailboxSink& sink, std::string display_path, std::string_view kind,
                               std::uint64_t first_offset)
    : sink_(sink), display_path_(std::move(display_path)), kind_(kind), sent_(first_offset) {
    batch_.reserve(kPstBatchSize);
}

std::uint64_t MailboxBatcher::weight(const ItemRecord& item) {
    std::uint64_t bytes = item.body.size() + item.body_html.size();
    for (const RawAttachment& a : item.raw_attachments) bytes += a.data.size();
    return bytes;
}

void MailboxBatcher::add(ItemRecord item) {
    // Readers that build their text under the cap have noted it already;
    // the others are cut here, before the item waits in a batch.
    cap_item_text(item, sink_.item_text_cap());
    batch_bytes_ += weight(item);
    batch_.push_back(std::move(item));
    if (!held_ && full()) flush();
}

bool MailboxBatcher::full() const {
    return batch_.size() >= kPstBatchSize || batch_bytes_ >= kBatchMaxBytes;
}

std::uint64_t MailboxBatcher::finish() {
    held_ = false;
    if (!batch_.empty()) flush();
    return sent_;
}

void MailboxBatcher::flush() {
    if (!announced_) sink_.progress(fmt::format("Extracting {}: {}", kind_, display_path_));
    const std::uint64_t size = batch_.size();
    announced_ = true;
    sink_.batch(std::exchange(batch_, {}), sent_, false);
    sent_ += size;
    batch_bytes_ = 0;
    batch_.reserve(kPstBatchSize);
}

}  // namespace corvel
