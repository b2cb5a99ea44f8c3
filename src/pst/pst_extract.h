// PST mailbox extraction: a thread pre-pass over the message identifiers,
// then a depth-first walk that turns every message into an ItemRecord and
// streams them to a MailboxSink in batches of 100, so memory stays bounded by
// one batch plus the thread map whatever the mailbox size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/mailbox_sink.h"
#include "base/result.h"
#include "mail/mailbox_rules.h"

namespace corvel {

// Parent and thread of every message of the mailbox, keyed by message
// identifier. Empty (with a notice to `sink`, when given) for mailboxes above
// 524,288,000 bytes. Synthetic identifiers are derived from `path` as given.
Result<ThreadMap> scan_pst_threads(const std::filesystem::path& path, MailboxSink* sink = nullptr);

// How many items the thread scan reads whole and holds, at most, on top of
// the byte budget (one batch's kBatchMaxBytes of texts and attachments):
// what an item holds beyond those (the record itself, its addresses,
// identifiers and names) came to about 1.7 KB on sample mailboxes, so the
// count keeps that part to a few MB.
inline constexpr std::size_t kPstReadOnceItems = 2000;

// How a mailbox is cut into batches, and how many of its first items are
// read whole while the thread scan opens them.
struct PstBatching {
    std::size_t batch_size = kPstBatchSize;
    std::size_t read_once_items = kPstReadOnceItems;
};

// Sends "Scanning PST index: {display_path}", then, before the first
// batch, "Extracting PST: {display_path}", then batches of at most 100
// items with final=false. Returns the number of items sent or an error
// text; batches already sent stay sent.
Result<std::uint64_t> extract_pst(const std::filesystem::path& path,
                                  const std::string& display_path, MailboxSink& sink);
// The same with batches and the read-once hold given: the first messages
// are read whole while the thread scan opens them, as long as they stay
// within `read_once_items` and one batch's bytes, and wait, in as many
// batches as they fill, until the scan is done; the rest are opened again
// after the scan. Items and batches are the same whatever the hold.
Result<std::uint64_t> extract_pst(const std::filesystem::path& path,
                                  const std::string& display_path, MailboxSink& sink,
                                  const PstBatching& batching);

// The mailbox thread's whole job: runs extract_pst, reports an error as
// "PST streaming error {display_path}: {error}" to the sink's problem (and in
// libpff_failed), adds the item count to pst_items on success, and always
// ends with the final batch (no items, final=true, offset = items sent).
// Never throws.
void stream_pst(const std::filesystem::path& path, const std::string& display_path,
                MailboxSink& sink, const PstRuntimeCounters& counters);

}  // namespace corvel
