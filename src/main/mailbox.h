// The mailbox route of a worker: a thread with a large stack streams one
// mailbox into Progress and PstBatch messages; the worker waits for it.
#pragma once

#include "pipeline/channel.h"
#include "pipeline/worker_message.h"
#include "pst/pst_sink.h"

namespace corvel {

void run_mailbox_thread(const WorkItem& item, Channel<WorkerMessage>& results,
                        const PstRuntimeCounters& counters);

}  // namespace corvel
