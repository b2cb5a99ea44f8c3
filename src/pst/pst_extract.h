// PST mailbox extraction: a thread pre-pass over the message identifiers,
// then a depth-first walk that turns every message into an ItemRecord and
// streams them to a MailboxSink in batches of 100, so memory stays bounded by
// one batch plus the thread map whatever the mailbox size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/mailbox_sink.h"
#include "base/result.h"
#include "pst/pst_logic.h"

namespace corvel {

// Groups items into batches of 100 for a sink: before the first batch it
// sends "Extracting {kind}: {display_path}" (kind "PST" for mailboxes read
// through libpff); each batch carries the number of items sent before it
// and final=false. The first batch's offset is the sink's first_offset.
class PstBatcher {
public:
    PstBatcher(MailboxSink& sink, std::string display_path, std::string_view kind = "PST");
    void add(ItemRecord item);
    // Sends what is left; returns the offset after the last item sent.
    std::uint64_t finish();

private:
    void flush();

    MailboxSink& sink_;
    std::string display_path_;
    std::string_view kind_;
    std::vector<ItemRecord> batch_;
    std::uint64_t sent_;
    bool announced_ = false;
};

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

// The mailbox thread's whole job: runs extract_pst, reports an error as
// "PST streaming error {display_path}: {error}" to the sink's problem (and in
// libpff_failed), adds the item count to pst_items on success, and always
// ends with the final batch (no items, final=true, offset = items sent).
// Never throws.
void stream_pst(const std::filesystem::path& path, const std::string& display_path,
                MailboxSink& sink, const PstRuntimeCounters& counters);

}  // namespace corvel
