// The mailbox route of a worker: a thread with a large stack streams one
// mailbox into Progress and PstBatch messages; the worker waits for it.
#pragma once

#include <cstdint>
#include <set>

#include "base/channel.h"
#include "base/mailbox_sink.h"
#include "pipeline/formats.h"
#include "pipeline/worker_message.h"

namespace corvel {

// Where a mailbox that an earlier attempt of the run began carries on.
struct MailboxResume {
    std::uint64_t items = 0;          // items written (with all they hold): the next offset
    std::uint64_t walked = 0;         // messages walked to read them: not read again
    std::set<std::uint64_t> crashed;  // messages whose reading brought the process down
};

// Runs `stream` (the format's mailbox reader) on its own thread and waits
// for it; a reader that ends without its final batch fails the item, unless
// an interrupt stopped it, which leaves the item interrupted. While
// a message is read, a reading mark names it for the supervising process.
void run_mailbox_thread(const WorkItem& item, MailboxReaderFn stream,
                        Channel<WorkerMessage>& results, const PstRuntimeCounters& counters,
                        const MailboxResume& resume,
                        std::uint64_t item_text_cap = kDefaultMaxItemTextBytes);

}  // namespace corvel
