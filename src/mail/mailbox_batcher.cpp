/*
 * Groups items into batches and hands them to a MailboxSink with consecutive offsets, counted in
 * sent_. While holding_ is set, full batches wait in held_ with their walked value instead of
 * going out. send_held passes them on in order. finish releases anything held and then sends the
 * last partial batch.
 */
#include "mail/mailbox_batcher.h"

#include <fmt/format.h>

#include <utility>

namespace corvel {

MailboxBatcher::MailboxBatcher(MailboxSink& sink, std::string display_path, std::string_view kind)
    : MailboxBatcher(sink, std::move(display_path), kind, sink.first_offset()) {}

// A batch_size of 0 is treated as 1.
MailboxBatcher::MailboxBatcher(MailboxSink& sink, std::string display_path, std::string_view kind,
                               std::uint64_t first_offset, std::size_t batch_size)
    : sink_(sink),
      display_path_(std::move(display_path)),
      kind_(kind),
      batch_size_(batch_size > 0 ? batch_size : 1),
      sent_(first_offset) {
    batch_.reserve(batch_size_);
}

// For example, a 1,000-byte body, a 3,000-byte HTML body and two 10,000-byte attachments weigh
// 24,000.
std::uint64_t MailboxBatcher::weight(const ItemRecord& item) {
    std::uint64_t bytes = item.body.size() + item.body_html.size();
    for (const RawAttachment& a : item.raw_attachments) bytes += a.data.size();
    return bytes;
}

void MailboxBatcher::add(ItemRecord item) { add_item(std::move(item), std::nullopt); }

void MailboxBatcher::add(ItemRecord item, std::uint64_t walked) {
    add_item(std::move(item), walked);
}

void MailboxBatcher::add_item(ItemRecord item, std::optional<std::uint64_t> walked) {
    // Readers that build their text under the cap have noted it already;
    // the others are cut here, before the item waits in a batch.
    cap_item_text(item, sink_.item_text_cap());
    const std::uint64_t bytes = weight(item);
    batch_bytes_ += bytes;
    batch_.push_back(std::move(item));
    // When not holding, a batch that is full by count or by bytes is sent at once.
    if (!holding_) {
        if (full()) flush();
        return;
    }
    ++held_items_;
    held_bytes_ += bytes;
    if (full()) {
        // The walked value stored is the one given with the item that filled the batch; a partial
        // batch stays in batch_.
        held_.push_back(HeldBatch{std::exchange(batch_, {}), walked});
        batch_bytes_ = 0;
        batch_.reserve(batch_size_);
    }
}

bool MailboxBatcher::full() const {
    // A single item of kBatchMaxBytes or more makes a batch of its own.
    return batch_.size() >= batch_size_ || batch_bytes_ >= kBatchMaxBytes;
}

std::uint64_t MailboxBatcher::finish() {
    if (holding_) release([](ItemRecord&) {});
    if (!batch_.empty()) flush();
    return sent_;
}

void MailboxBatcher::announce() {
    if (!announced_) sink_.progress(fmt::format("Extracting {}: {}", kind_, display_path_));
    announced_ = true;
}

void MailboxBatcher::send_held() {
    // Taken out first: a sink that stops the reader (an interrupted run)
    // throws out of a batch, and what is left is dropped with the batcher.
    std::vector<HeldBatch> held = std::exchange(held_, {});
    // Each batch gets the current sent_ as its first offset. With first_offset 100 and batches of
    // 50, the offsets are 100, 150, 200.
    for (HeldBatch& batch : held) {
        announce();
        const std::uint64_t size = batch.items.size();
        if (batch.walked) {
            sink_.held_batch(std::move(batch.items), sent_, *batch.walked);
        } else {
            sink_.batch(std::move(batch.items), sent_, false);
        }
        sent_ += size;
    }
}

void MailboxBatcher::flush() {
    announce();
    const std::uint64_t size = batch_.size();
    // The batch is moved out, so batch_ is empty again before the sink receives it.
    sink_.batch(std::exchange(batch_, {}), sent_, false);
    sent_ += size;
    batch_bytes_ = 0;
    batch_.reserve(batch_size_);
}

}  // namespace corvel
