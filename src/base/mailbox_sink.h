// How a mailbox reader reports to whoever started it. The run driver's
// worker turns these calls into Progress and PstBatch messages on the result
// queue and prints problems through the console lock; tests collect them
// directly. Readers never write to the terminal themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/item_record.h"

namespace corvel {

class MailboxSink {
public:
    virtual ~MailboxSink() = default;
    virtual void progress(std::string text) = 0;
    // `offset` is the number of items sent before this batch; the final
    // batch has no items and carries the total in `offset`.
    virtual void batch(std::vector<ItemRecord> items, std::uint64_t offset, bool final) = 0;
    // One line for standard error (a failed mailbox, a skipped step).
    virtual void problem(std::string line) = 0;
};

// Runtime statistics touched by the mailbox thread; null when they are off.
struct PstRuntimeCounters {
    std::atomic<std::uint64_t>* libpff_failed = nullptr;
    std::atomic<std::uint64_t>* pst_items = nullptr;
};

}  // namespace corvel
