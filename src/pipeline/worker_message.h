// The result-queue protocol between workers (and mailbox threads) and the
// run driver. Parsed, ArchiveExpanded, Failed and the final PstBatch are
// terminal: exactly one of them ends each work item that reached a worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/item_record.h"
#include "base/result.h"
#include "base/tempdir.h"
#include "pipeline/work_item.h"

namespace corvel {

struct ParsedMessage {
    WorkItem item;
    std::vector<ItemRecord> records;
};

struct PstBatchMessage {
    WorkItem item;
    std::vector<ItemRecord> records;
    std::uint64_t offset = 0;
    bool final = false;
    // Messages of the mailbox walked once these items were read: a resumed
    // run that has them written starts its walk there.
    std::uint64_t walked = 0;
    // Messages in the whole mailbox, as the thread scan before the
    // extraction counted them; 0 while unknown. With `walked`, how far the
    // mailbox is read.
    std::uint64_t messages = 0;
    // Released when the driver is done with the batch and drops it: the
    // mailbox reader waits on these before reading far ahead of the
    // driver, so that unwritten items never pile up in memory.
    std::shared_ptr<void> hold{};
    // With the final batch: why the mailbox was read only in part
    // (messages that could not be read, a read broken off).
    std::vector<Error> losses{};
};

struct ProgressMessage {
    std::string text;
};

struct ArchiveExpandedMessage {
    WorkItem item;
    std::vector<WorkItem> children;
    TempDir dir;
    // Entries that could not be extracted without failing the archive.
    std::vector<Note> notes = {};
};

struct FailedMessage {
    WorkItem item;
    Error error;
};

using WorkerMessage = std::variant<ParsedMessage, PstBatchMessage, ProgressMessage,
                                   ArchiveExpandedMessage, FailedMessage>;

}  // namespace corvel
