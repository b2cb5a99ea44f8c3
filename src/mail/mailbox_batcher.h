// Mailbox readers (PST/OST through libpff, mbox through the MIME library)
// hand their items to the driver in batches, so memory stays bounded by one
// batch whatever the mailbox size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/item_record.h"
#include "base/mailbox_sink.h"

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
    // items of the parts before it.
    MailboxBatcher(MailboxSink& sink, std::string display_path, std::string_view kind,
                   std::uint64_t first_offset);
    void add(ItemRecord item);
    // The bytes an item holds that grow with the message: its texts and its
    // attachments.
    static std::uint64_t weight(const ItemRecord& item);
    // Sends what is left; returns the offset after the last item sent.
    std::uint64_t finish();

    // Keeps the batch being filled back, even once it is full, until
    // release(): a reader that learns something about its first items only
    // after reading further (the thread links of a mailbox) fills it in
    // before they leave.
    void hold() { held_ = true; }
    // The held batch is as full as a batch gets: the reader stops adding.
    bool full() const;
    // Calls `fill` on every item held, then goes on as without the hold.
    template <class Fill>
    void release(Fill&& fill) {
        for (ItemRecord& item : batch_) fill(item);
        held_ = false;
        if (full()) flush();
    }

private:
    void flush();

    MailboxSink& sink_;
    std::string display_path_;
    std::string_view kind_;
    std::vector<ItemRecord> batch_;
    std::uint64_t batch_bytes_ = 0;
    std::uint64_t sent_;
    bool announced_ = false;
    bool held_ = false;
};

}  // namespace corvel
