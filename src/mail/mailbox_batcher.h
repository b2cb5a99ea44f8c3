// Mailbox readers (PST/OST through libpff, mbox through the MIME library)
// hand their items to the driver in batches, so memory stays bounded by one
// batch whatever the mailbox size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/item_record.h"
#include "base/mailbox_sink.h"
#include "mail/mailbox_rules.h"

namespace corvel {

// Groups items into batches of 100 for a sink, or fewer once the items of
// a batch hold kBatchMaxBytes of text and attachments (a mailbox of large
// messages must not hold a hundred of them at once): before the first batch it
// sends "Extracting {kind}: {display_path}" (kind "PST" for mailboxes read
// through libpff); each batch carries the number of items sent before it
// and final=false. The first batch's offset is the sink's first_offset.
class MailboxBatcher {
public:
    static constexpr std::uint64_t kBatchMaxBytes = 64ULL << 20;

    MailboxBatcher(MailboxSink& sink, std::string display_path, std::string_view kind);
    // The first batch's offset given: a part of a mailbox starts after the
    // items of the parts before it. `batch_size` items make a full batch.
    MailboxBatcher(MailboxSink& sink, std::string display_path, std::string_view kind,
                   std::uint64_t first_offset, std::size_t batch_size = kPstBatchSize);
    void add(ItemRecord item);
    // The same while holding: `walked` is how many walk positions (as the
    // sink's `reading` numbers them) are read once this item is, which a
    // batch it closes carries when it leaves on release, long after the
    // walk moved on. Without the hold the sink knows it by itself (and a
    // held batch closed by an item added without it leaves as a plain one).
    void add(ItemRecord item, std::uint64_t walked);
    // The bytes an item holds that grow with the message: its texts and its
    // attachments.
    static std::uint64_t weight(const ItemRecord& item);
    // Sends what is left; returns the offset after the last item sent.
    std::uint64_t finish();

    // Keeps every batch back, the full ones and the one being filled, until
    // release(): a reader that learns something about its first items only
    // after reading further (the thread links of a mailbox) fills it in
    // before they leave. Batches close where they would without the hold,
    // so they leave the same. The reader decides how much it holds.
    void hold() { holding_ = true; }
    // Items held back so far, and the bytes they hold (weight).
    std::size_t held_items() const { return held_items_; }
    std::uint64_t held_bytes() const { return held_bytes_; }
    // Calls `fill` on every item held, sends the full batches in order and
    // goes on as without the hold; the batch being filled stays open.
    template <class Fill>
    void release(Fill&& fill) {
        for (HeldBatch& held : held_) {
            for (ItemRecord& item : held.items) fill(item);
        }
        for (ItemRecord& item : batch_) fill(item);
        holding_ = false;
        held_items_ = 0;
        held_bytes_ = 0;
        send_held();
    }

private:
    struct HeldBatch {
        std::vector<ItemRecord> items;
        std::optional<std::uint64_t> walked;
    };

    void add_item(ItemRecord item, std::optional<std::uint64_t> walked);

    bool full() const;
    void flush();
    void announce();
    void send_held();

    MailboxSink& sink_;
    std::string display_path_;
    std::string_view kind_;
    std::size_t batch_size_;
    std::vector<ItemRecord> batch_;
    std::uint64_t batch_bytes_ = 0;
    std::uint64_t sent_;
    bool announced_ = false;
    bool holding_ = false;
    // Full batches closed while holding, oldest first.
    std::vector<HeldBatch> held_;
    std::size_t held_items_ = 0;
    std::uint64_t held_bytes_ = 0;
};

}  // namespace corvel
