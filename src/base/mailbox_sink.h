// How a mailbox reader reports to whoever started it. The run driver's
// worker turns these calls into Progress and PstBatch messages on the result
// queue and prints problems through the console lock; tests collect them
// directly. Readers never write to the terminal themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bounded_text.h"
#include "base/item_record.h"
#include "base/mailbox_part.h"
#include "base/result.h"

namespace corvel {

enum class MailboxPass { Scan, Extract };

class MailboxSink {
public:
    virtual ~MailboxSink() = default;
    virtual void progress(std::string text) = 0;
    // `offset` is the number of items sent before this batch; the final
    // batch has no items and carries the total in `offset`.
    virtual void batch(std::vector<ItemRecord> items, std::uint64_t offset, bool final) = 0;
    // A batch (final=false) the reader read ahead and held back until it
    // could fill its items in (their thread links). The reader's walk has
    // moved on since, so the batch says how far it had come once its items
    // were read: `walked` walk positions, numbered as `reading` numbers
    // them. A resumed run that has these items written walks on from there.
    virtual void held_batch(std::vector<ItemRecord> items, std::uint64_t offset,
                            std::uint64_t /*walked*/) {
        batch(std::move(items), offset, false);
    }
    // One line for standard error (a failed mailbox, a skipped step).
    virtual void problem(std::string line) = 0;
    // Called before the reader reads message `position` (0-based, in the
    // order the reader walks the whole mailbox, the same in both passes:
    // the thread scan, then the extraction). False leaves the message
    // unread: a resumed run wrote it already, or reading it once brought
    // the process down.
    virtual bool reading(MailboxPass /*pass*/, std::uint64_t /*position*/) { return true; }
    // After `reading`, once the message is read (or left out).
    virtual void read_done() {}
    // Items a resumed run wrote before: the first batch's offset.
    virtual std::uint64_t first_offset() const { return 0; }
    // The mailbox could not be read to its end (not opened at all, or
    // broken off); called once, before the final batch, which still follows.
    // `line` is the problem line to show when items were read before the
    // failure.
    virtual void failed(Error /*error*/, std::string line) { problem(std::move(line)); }
    // The most text (and HTML body) one item keeps (--max-item-text-bytes).
    virtual std::uint64_t item_text_cap() const { return kDefaultMaxItemTextBytes; }
    // A message the reader could not read and left out; the mailbox goes
    // on, read in part.
    virtual void message_lost(Error error) { problem(std::move(error.message)); }
    // Read only this part of the mailbox's messages (a mailbox shared
    // between shards); nothing reads the whole mailbox.
    virtual std::optional<MailboxPart> part() const { return std::nullopt; }
};

// Passes everything on and counts the items sent (from the first offset), so
// a reader that stops half-way can still close with the right total.
class CountingSink final : public MailboxSink {
public:
    explicit CountingSink(MailboxSink& inner) : inner_(inner) {}
    void progress(std::string text) override { inner_.progress(std::move(text)); }
    void batch(std::vector<ItemRecord> items, std::uint64_t offset, bool final) override {
        sent_ += items.size();
        inner_.batch(std::move(items), offset, final);
    }
    void held_batch(std::vector<ItemRecord> items, std::uint64_t offset,
                    std::uint64_t walked) override {
        sent_ += items.size();
        inner_.held_batch(std::move(items), offset, walked);
    }
    void problem(std::string line) override { inner_.problem(std::move(line)); }
    bool reading(MailboxPass pass, std::uint64_t position) override {
        return inner_.reading(pass, position);
    }
    void read_done() override { inner_.read_done(); }
    std::uint64_t first_offset() const override { return inner_.first_offset(); }
    void failed(Error error, std::string line) override {
        inner_.failed(std::move(error), std::move(line));
    }
    std::uint64_t item_text_cap() const override { return inner_.item_text_cap(); }
    void message_lost(Error error) override { inner_.message_lost(std::move(error)); }
    std::optional<MailboxPart> part() const override { return inner_.part(); }
    std::uint64_t sent() const { return sent_; }

private:
    MailboxSink& inner_;
    std::uint64_t sent_ = inner_.first_offset();
};

// Runtime statistics touched by the mailbox thread; null when they are off.
struct PstRuntimeCounters {
    std::atomic<std::uint64_t>* libpff_failed = nullptr;
    std::atomic<std::uint64_t>* pst_items = nullptr;
};

}  // namespace corvel
