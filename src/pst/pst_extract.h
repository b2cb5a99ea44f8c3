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

// Sends "Scanning PST index: {display_path}", then, before the first
// batch, "Extracting PST: {display_path}", then batches of at most 100
// items with final=false. Returns the number of items sent or an error
// text; batches already sent stay sent.
Result<std::uint64_t> extract_pst(const std::filesystem::path& path,
                                  const std::string& display_path, MailboxSink& sink);
// The same, reading whole at most `read_once_limit` of the first messages
// while the thread scan opens them (the plain form reads one batch's worth
// that way); the rest are opened again after the scan. The items are the
// same whatever the limit.
Result<std::uint64_t> extract_pst(const std::filesystem::path& path,
                                  const std::string& display_path, MailboxSink& sink,
                                  std::size_t read_once_limit);

// The mailbox thread's whole job: runs extract_pst, reports an error as
// "PST streaming error {display_path}: {error}" to the sink's problem (and in
// libpff_failed), adds the item count to pst_items on success, and always
// ends with the final batch (no items, final=true, offset = items sent).
// Never throws.
void stream_pst(const std::filesystem::path& path, const std::string& display_path,
                MailboxSink& sink, const PstRuntimeCounters& counters);

}  // namespace corvel
