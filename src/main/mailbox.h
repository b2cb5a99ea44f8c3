// The mailbox route of a worker: a thread with a large stack streams one
// mailbox into Progress and PstBatch messages; the worker waits for it.
#pragma once

#include "base/channel.h"
#include "base/mailbox_sink.h"
#include "pipeline/formats.h"
#include "pipeline/worker_message.h"

namespace corvel {

// Runs `stream` (the format's mailbox reader) on its own thread and waits
// for it; a reader that ends without its final batch fails the item.
void run_mailbox_thread(const WorkItem& item, MailboxReaderFn stream,
                        Channel<WorkerMessage>& results, const PstRuntimeCounters& counters);

}  // namespace corvel
