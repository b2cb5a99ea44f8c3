#include "pst/pst_extract.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "mail/mailbox_batcher.h"
#include "pst/pff_handle.h"
#include "pst/pst_message.h"
#include "pst/pst_walk.h"

namespace corvel {

namespace {

using pst_walk::WalkPlan;

Result<pff::File> open_mailbox(const std::filesystem::path& path, std::string_view suffix) {
    if (!pff_library().ok()) return make_error(ErrorKind::unsupported, pff_library().error);
    auto opened = pff::File::open(path);
    if (auto* file = std::get_if<pff::File>(&opened)) return std::move(*file);
    switch (std::get<pff::File::OpenError>(opened).step) {
        case pff::File::Step::initialize:
            return make_error(fmt::format("libpff_file_initialize failed{}", suffix));
        case pff::File::Step::invalid_path:
            return make_error("invalid path");
        case pff::File::Step::open:
            return make_error(fmt::format("libpff_file_open failed{}", suffix));
        case pff::File::Step::root_folder:
            break;
    }
    return make_error(fmt::format("libpff_file_get_root_folder failed{}", suffix));
}

// Above the size limit the scan is skipped with a notice to `sink`.
bool thread_scan_skipped(const std::filesystem::path& path, MailboxSink* sink) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size <= kPstThreadScanLimit) return false;
    const double gib = 1024.0 * 1024.0 * 1024.0;
    if (sink != nullptr) {
        sink->problem(fmt::format(
            "info: PST thread scan skipped for large file ({:.1f} GB > {:.1f} GB "
            "threshold); thread/parent IDs will be omitted to avoid excessive "
            "memory usage",
            static_cast<double>(size) / gib, static_cast<double>(kPstThreadScanLimit) / gib));
    }
    return true;
}

// The thread record of a message the scan reads, from identifiers derived
// as the extraction derives them.
ThreadRecord thread_record(MessageIdentifiers ids) {
    return ThreadRecord{std::move(ids.message_id), std::move(ids.in_reply_to),
                        std::move(ids.references)};
}

// Reads only what threading needs: the three identifier entries, the
// transport headers when one is missing, and the subject only for a
// synthetic identifier.
MessageIdentifiers scan_identifiers(libpff_item_t* message, const std::string& mailbox_path,
                                    const std::string& folder_path, std::uint64_t index) {
    IdentifierSources src = pst_identifier_sources(message, mailbox_path, folder_path, index);
    src.read_subject = [message] { return read_pst_subject(message); };
    return derive_message_identifiers(src);
}

void link_thread(ItemRecord& item, const ThreadMap& threads) {
    if (auto links = threads.find(item.message_id); links != threads.end()) {
        item.parent_id = links->second.parent_id;
        item.thread_id = links->second.thread_id;
    }
}

Error lost_message(std::uint64_t index, const std::string& folder_path) {
    return make_error(
        ErrorKind::corrupt,
        fmt::format("message {} of folder \"{}\" could not be read", index + 1, folder_path));
}

// One part of a mailbox shared between shards. Every shard walks the
// whole index first, as the thread scan does: it opens every message (and,
// when the scan runs, reads its identifiers) but no body or attachment. That
// walk gives the thread links of the whole mailbox, where the parts are cut,
// and how many items the parts before this one hold, which is where this
// part's ordinals start. Then only this part's messages are read.
Result<std::uint64_t> extract_pst_part(pff::File& file, const std::filesystem::path& path,
                                       const std::string& display_path, MailboxSink& sink,
                                       MailboxPart part, bool scan, std::size_t batch_size) {
    const std::string mailbox_path = path.string();
    struct Lost {
        std::uint64_t position;
        std::uint64_t index;
        std::string folder_path;
    };
    std::vector<ThreadRecord> records;
    // Per walk position: whether a run over the whole mailbox gets an item
    // there (the message opens, and no earlier attempt crashed on it).
    std::vector<bool> yields;
    std::vector<Lost> lost;
    std::vector<std::uint64_t> folder_starts;
    WalkPlan plan;
    pst_walk::walk_mailbox(
        file.take_root_folder(),
        [&](const std::string& folder_path, std::uint64_t index, libpff_item_t* message) {
            const std::uint64_t at = yields.size();
            if (index == 0) folder_starts.push_back(at);
            const bool allowed = sink.reading(MailboxPass::Scan, at);
            if (allowed && message != nullptr && scan) {
                records.push_back(
                    thread_record(scan_identifiers(message, mailbox_path, folder_path, index)));
            }
            if (message == nullptr) lost.push_back({at, index, folder_path});
            yields.push_back(allowed && message != nullptr);
            if (allowed) sink.read_done();
        },
        &plan);
    const ThreadMap threads = build_thread_map(records);
    records = {};
    const std::pair<std::uint64_t, std::uint64_t> range =
        part_positions(yields.size(), folder_starts, part);
    const std::uint64_t first = range.first;
    const std::uint64_t end = range.second;
    const auto before = static_cast<std::uint64_t>(
        std::count(yields.begin(), yields.begin() + static_cast<std::ptrdiff_t>(first), true));
    // A resumed part carries on after the items it wrote.
    MailboxBatcher batcher(sink, display_path, "PST", std::max(before, sink.first_offset()),
                           batch_size);

    std::uint64_t position = first;
    auto extract = [&](const std::string& folder_path, std::uint64_t index,
                       libpff_item_t* message) {
        const std::uint64_t at = position++;
        if (!sink.reading(MailboxPass::Extract, at)) return;
        if (message == nullptr) {
            sink.read_done();
            sink.message_lost(lost_message(index, folder_path));
            return;
        }
        ItemRecord item = read_pst_message(
            message, PstMessagePlace{mailbox_path, display_path, folder_path, index}, std::nullopt);
        sink.read_done();
        link_thread(item, threads);
        batcher.add(std::move(item));
    };
    pff::Item root = file.root_folder();
    if (!root) return make_error("libpff_file_get_root_folder failed");
    if (plan.complete) {
        pst_walk::replay_walk(std::move(root), plan, first, extract, end);
    } else {
        position = 0;
        pst_walk::walk_mailbox(std::move(root), [&](const std::string& folder_path,
                                                    std::uint64_t index, libpff_item_t* message) {
            if (position < first || position >= end) {
                ++position;
                return;
            }
            extract(folder_path, index, message);
        });
    }
    // The mailbox's record is written by its first part, which tells every
    // message that could not be opened, as a run over the whole mailbox
    // does; the other parts tell only their own.
    if (part.index == 1) {
        for (const Lost& l : lost) {
            if (l.position >= end) sink.message_lost(lost_message(l.index, l.folder_path));
        }
    }
    return batcher.finish();
}

// Test builds can make batches smaller, and hold fewer items while the
// thread scan reads, so that the sample mailboxes (a few dozen messages)
// come in several batches, some read once and some read after the scan.
std::size_t hook_count([[maybe_unused]] const char* name, std::size_t fallback) {
#ifdef CORVEL_TEST_HOOKS
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end == '\0') return static_cast<std::size_t>(value);
#endif
    return fallback;
}

PstBatching default_batching() {
    static const PstBatching batching{
        std::max<std::size_t>(hook_count("CORVEL_TEST_PST_BATCH_SIZE", kPstBatchSize), 1),
        hook_count("CORVEL_TEST_PST_READ_ONCE_ITEMS", kPstReadOnceItems)};
    return batching;
}

}  // namespace

Result<ThreadMap> scan_pst_threads(const std::filesystem::path& path, MailboxSink* sink) {
    if (thread_scan_skipped(path, sink)) return ThreadMap{};
    Result<pff::File> file = open_mailbox(path, " (thread scan)");
    if (!file) return file.failure();
    const std::string mailbox_path = path.string();
    std::vector<ThreadRecord> records;
    std::uint64_t position = 0;
    pst_walk::walk_mailbox(
        file->take_root_folder(),
        [&](const std::string& folder_path, std::uint64_t index, libpff_item_t* message) {
            if (sink != nullptr && !sink->reading(MailboxPass::Scan, position++)) return;
            if (message != nullptr && pff::values_readable(message)) {
                records.push_back(
                    thread_record(scan_identifiers(message, mailbox_path, folder_path, index)));
            }
            if (sink != nullptr) sink->read_done();
        });
    return build_thread_map(records);
}

Result<std::uint64_t> extract_pst(const std::filesystem::path& path,
                                  const std::string& display_path, MailboxSink& sink) {
    return extract_pst(path, display_path, sink, default_batching());
}

Result<std::uint64_t> extract_pst(const std::filesystem::path& path,
                                  const std::string& display_path, MailboxSink& sink,
                                  const PstBatching& batching) {
    sink.progress(fmt::format("Scanning PST index: {}", display_path));
    // One open file for both walks: the second finds libpff's index and
    // block caches warm. Its failure is reported as the scan's when the
    // scan runs first.
    const bool scan = !thread_scan_skipped(path, &sink);
    Result<pff::File> file = open_mailbox(path, scan ? " (thread scan)" : "");
    if (!file) return file.failure();

    if (const std::optional<MailboxPart> part = sink.part(); part && part->count > 1) {
        return extract_pst_part(*file, path, display_path, sink, *part, scan, batching.batch_size);
    }

    const std::string mailbox_path = path.string();
    MailboxBatcher batcher(sink, display_path, "PST", sink.first_offset(), batching.batch_size);
    // Reads the whole item of the message at walk position `at` (after
    // sink.reading(Extract) allowed it), or reports it lost.
    auto extract_one = [&](const std::string& folder_path, std::uint64_t index,
                           libpff_item_t* message, std::optional<MessageIdentifiers> ids) {
        if (message == nullptr || !pff::values_readable(message)) {
            sink.read_done();
            sink.message_lost(lost_message(index, folder_path));
            return std::optional<ItemRecord>();
        }
        ItemRecord item = read_pst_message(
            message, PstMessagePlace{mailbox_path, display_path, folder_path, index},
            std::move(ids));
        sink.read_done();
        return std::optional<ItemRecord>(std::move(item));
    };

    if (!scan) {
        std::uint64_t position = 0;
        pst_walk::walk_mailbox(
            file->take_root_folder(),
            [&](const std::string& folder_path, std::uint64_t index, libpff_item_t* message) {
                if (!sink.reading(MailboxPass::Extract, position++)) return;
                if (auto item = extract_one(folder_path, index, message, std::nullopt)) {
                    batcher.add(std::move(*item));
                }
            });
        return batcher.finish();
    }

    // The thread scan must see every message before any item leaves (an
    // item's thread links may name a message further on). The first
    // messages, up to one batch's bytes (and kPstReadOnceItems), are read
    // whole while the scan opens them and wait, in the batches they fill,
    // until the scan is done, so a mailbox within that is read once; only
    // the messages after those are opened again by the extraction. The
    // bytes held are those one batch may hold anyway, so memory stays
    // what one batch costs.
    std::vector<ThreadRecord> records;
    WalkPlan plan;
    std::uint64_t position = 0;
    std::uint64_t read_once = 0;  // walk positions whose items are held
    bool holding = batching.read_once_items > 0;
    batcher.hold();
    pst_walk::walk_mailbox(
        file->take_root_folder(),
        [&](const std::string& folder_path, std::uint64_t index, libpff_item_t* message) {
            const std::uint64_t at = position++;
            const bool scanned = sink.reading(MailboxPass::Scan, at);
            std::optional<MessageIdentifiers> ids;
            if (scanned && message != nullptr && pff::values_readable(message)) {
                ids = scan_identifiers(message, mailbox_path, folder_path, index);
                records.push_back(thread_record(*ids));
            }
            if (!holding) {
                if (scanned) sink.read_done();
                return;
            }
            // The extraction's own look at this position, as it would
            // come in a second walk.
            read_once = at + 1;
            if (!sink.reading(MailboxPass::Extract, at)) {
                if (scanned) sink.read_done();
                return;
            }
            if (auto item = extract_one(folder_path, index, message, std::move(ids))) {
                batcher.add(std::move(*item), at + 1);
                if (batcher.held_items() >= batching.read_once_items ||
                    batcher.held_bytes() >= MailboxBatcher::kBatchMaxBytes) {
                    holding = false;
                }
            }
        },
        &plan);
    const ThreadMap threads = build_thread_map(records);
    records = {};
    batcher.release([&threads](ItemRecord& item) { link_thread(item, threads); });
    if (holding) return batcher.finish();  // every message was read once

    auto extract = [&](const std::string& folder_path, std::uint64_t index,
                       libpff_item_t* message) {
        // The position is that of the scan's walk even for a message that
        // could not be reached again.
        const std::uint64_t at = position++;
        if (!sink.reading(MailboxPass::Extract, at)) return;
        if (auto item = extract_one(folder_path, index, message, std::nullopt)) {
            link_thread(*item, threads);
            batcher.add(std::move(*item));
        }
    };
    pff::Item root = file->root_folder();
    if (!root) return make_error("libpff_file_get_root_folder failed");
    position = read_once;
    if (plan.complete) {
        pst_walk::replay_walk(std::move(root), plan, read_once, extract);
    } else {
        // Positions before `read_once` were handled in the first walk.
        position = 0;
        pst_walk::walk_mailbox(std::move(root), [&](const std::string& folder_path,
                                                    std::uint64_t index, libpff_item_t* message) {
            if (position < read_once) {
                ++position;
                return;
            }
            extract(folder_path, index, message);
        });
    }
    return batcher.finish();
}

void stream_pst(const std::filesystem::path& path, const std::string& display_path,
                MailboxSink& sink, const PstRuntimeCounters& counters) {
    CountingSink counting(sink);
    std::optional<Error> error;
    try {
        Result<std::uint64_t> result = extract_pst(path, display_path, counting);
        if (result) {
            if (counters.pst_items != nullptr) counters.pst_items->fetch_add(*result);
        } else {
            error = result.failure();
        }
    } catch (const std::exception& e) {
        error = make_error(*e.what() ? e.what() : "unexpected failure");
    } catch (...) {
        error = make_error("unexpected failure");
    }
    if (error) {
        std::string line = fmt::format("PST streaming error {}: {}", display_path, error->message);
        sink.failed(std::move(*error), std::move(line));
        if (counters.libpff_failed != nullptr) counters.libpff_failed->fetch_add(1);
    }
    try {
        sink.batch({}, counting.sent(), true);
    } catch (...) {
        // The receiver is gone; nothing is left to tell.
    }
}

}  // namespace corvel
