// The mailbox route for .mbox files: the file is split message by message
// and each message read through the MIME reader, with the items streamed in
// batches exactly as mailboxes read through libpff are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/mailbox_sink.h"
#include "base/result.h"
#include "mail/mailbox_rules.h"

namespace corvel {

// A single message above this size is cut (and says so in its notes), so
// memory stays bounded by one message and one batch however large the file.
inline constexpr std::size_t kMboxMaxMessageBytes = 100'000'000;

// Parent and thread of every message with a Message-ID, resolved within
// the mailbox from a pass over the header blocks only (the rules of the
// PST thread scan); empty, with a notice, above the same size threshold.
Result<ThreadMap> scan_mbox_threads(const std::filesystem::path& path, MailboxSink* sink = nullptr);

// Runs the thread scan, then sends "Extracting mbox: {display_path}" before the first batch, then
// batches of at most 100 items in file order. A message GMime cannot read
// is reported to the sink as "mbox message {n} skipped {path}: {}"
// and the rest go on. Returns the number of items sent, or "mbox open
// error: {}" / "mbox read error: {}" (batches already sent stay sent).
Result<std::uint64_t> extract_mbox(const std::filesystem::path& path,
                                   const std::string& display_path, MailboxSink& sink);

// The mailbox thread's job for an mbox: extract_mbox, an error reported as
// "mbox streaming error {display_path}: {error}", and always the final
// batch (no items, final=true, offset = items sent). Never throws.
void stream_mbox(const std::filesystem::path& path, const std::string& display_path,
                 MailboxSink& sink);

}  // namespace corvel
