// How a mailbox extraction reports to whoever started it. The run driver's
// worker turns these calls into Progress and PstBatch messages on the result
// queue; tests collect them directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "output/item_record.h"

namespace corvel {

class PstSink {
public:
    virtual ~PstSink() = default;
    virtual void progress(std::string text) = 0;
    // `offset` is the number of items sent before this batch; the final
    // batch has no items and carries the total in `offset`.
    virtual void batch(std::vector<ItemRecord> items, std::uint64_t offset, bool final) = 0;
};

// Runtime statistics touched by the mailbox thread; null when they are off.
struct PstRuntimeCounters {
    std::atomic<std::uint64_t>* libpff_failed = nullptr;
    std::atomic<std::uint64_t>* pst_items = nullptr;
};

}  // namespace corvel
