// Damaged and unusual mailboxes: every one ends with a clear error line (or
// whatever could be read) and the final batch, never a crash or a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mail/mailbox_batcher.h"
#include "pst/pst_extract.h"
#include "pst_test_support.h"

// libpff itself leaks a column definition on one of its table-parsing error
// paths when a mailbox is damaged; that allocation is not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpff_column_definition_initialize\n";
}

namespace corvel {
namespace {

using testing_pst::corpus_pst_dir;
using testing_pst::RecordingSink;
using testing_pst::scratch_dir;
using testing_pst::SentBatch;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct StreamOutcome {
    RecordingSink sink;
    std::string reported;
    std::uint64_t failed = 0;
    std::uint64_t items = 0;
};

std::unique_ptr<StreamOutcome> run_stream(const std::filesystem::path& path,
                                          const std::string& display) {
    auto out = std::make_unique<StreamOutcome>();
    std::atomic<std::uint64_t> failed{0}, items{0};
    testing::internal::CaptureStderr();
    stream_pst(path, display, out->sink, PstRuntimeCounters{&failed, &items});
    // The reader never prints: its problems reach the terminal through the
    // sink, where the caller holds the console lock.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (const std::string& line : out->sink.problems) out->reported += line + "\n";
    out->failed = failed.load();
    out->items = items.load();
    return out;
}

TEST(PstRobustness, UnreadableInputsGiveAnErrorLineAndTheFinalBatch) {
    const auto dir = scratch_dir("unreadable");
    write_file(dir / "not_a_mailbox.pst", "This is plain text, not a mailbox.\n");
    write_file(dir / "empty.pst", "");
    struct Case {
        std::filesystem::path path;
        std::string error;
    } cases[] = {
        {dir / "not_a_mailbox.pst", "libpff_file_open failed (thread scan)"},
        {dir / "empty.pst", "libpff_file_open failed (thread scan)"},
        {dir / "missing.pst", "libpff_file_open failed (thread scan)"},
        {std::filesystem::path(std::string("nul\0inside.pst", 15)), "invalid path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto outcome = run_stream(c.path, "shown/name.pst");
        EXPECT_EQ(outcome->reported, "PST streaming error shown/name.pst: " + c.error + "\n");
        EXPECT_EQ(outcome->sink.progress_texts,
                  (std::vector<std::string>{"Scanning PST index: shown/name.pst"}));
        ASSERT_EQ(outcome->sink.batches.size(), 1u);
        outcome->sink.expect_well_formed_stream();
        EXPECT_EQ(outcome->sink.batches[0].offset, 0u);
        EXPECT_EQ(outcome->failed, 1u);
        EXPECT_EQ(outcome->items, 0u);
    }

    // The same errors come straight out of extract_pst, for the walk's own
    // open as well as the scan's.
    RecordingSink sink;
    Result<std::uint64_t> r = extract_pst(dir / "empty.pst", "x", sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "libpff_file_open failed (thread scan)");
}

TEST(PstRobustness, TruncatedMailboxes) {
    SKIP_WITHOUT_PST_CORPUS();
    const auto dir = scratch_dir("truncated");
    const std::string whole = read_file(corpus_pst_dir() / "Outlook_1.pst");
    for (std::size_t size : {std::size_t{1}, std::size_t{512}, std::size_t{4096},
                             std::size_t{65536}, std::size_t{200000}, whole.size() / 2}) {
        SCOPED_TRACE(size);
        const auto path = dir / ("cut_" + std::to_string(size) + ".pst");
        write_file(path, whole.substr(0, size));
        auto outcome = run_stream(path, "cut.pst");
        outcome->sink.expect_well_formed_stream();
        EXPECT_TRUE(outcome->reported.starts_with("PST streaming error cut.pst: libpff_"))
            << outcome->reported;
        EXPECT_EQ(outcome->failed, 1u);
    }
    // Losing only the tail block may leave everything readable; either way
    // the stream ends properly.
    const auto path = dir / "cut_tail.pst";
    write_file(path, whole.substr(0, whole.size() - 4096));
    run_stream(path, "cut.pst")->sink.expect_well_formed_stream();
}

TEST(PstRobustness, CorruptedMailboxesNeverCrash) {
    SKIP_WITHOUT_PST_CORPUS();
    const auto dir = scratch_dir("corrupted");
    const std::string sources[] = {read_file(corpus_pst_dir() / "Outlook_1.pst"),
                                   read_file(corpus_pst_dir() / "testPST.pst")};
    std::mt19937 rng(20240611);  // fixed: the same damaged files every run
    int errors = 0, readable = 0;
    for (int k = 0; k < 36; ++k) {
        std::string bytes = sources[k % 2];
        switch (k % 3) {
            case 0:  // scattered byte changes anywhere
                for (unsigned n = 1 + rng() % 40; n > 0; --n)
                    bytes[rng() % bytes.size()] = char(rng());
                break;
            case 1: {  // one overwritten run
                const std::size_t at = 512 + rng() % (bytes.size() - 512);
                const std::size_t len = std::min<std::size_t>(16 + rng() % 4096, bytes.size() - at);
                for (std::size_t i = 0; i < len; ++i) bytes[at + i] = char(rng());
                break;
            }
            default:  // damage near the start, where the index roots live
                for (unsigned n = 1 + rng() % 20; n > 0; --n)
                    bytes[512 + rng() % 65024] = char(rng());
                break;
        }
        const auto path = dir / ("damaged_" + std::to_string(k) + ".pst");
        write_file(path, bytes);
        SCOPED_TRACE(path.string());
        auto outcome = run_stream(path, "damaged.pst");
        outcome->sink.expect_well_formed_stream();
        if (outcome->failed != 0) {
            ++errors;
            EXPECT_TRUE(outcome->reported.starts_with("PST streaming error damaged.pst: "));
        } else {
            ++readable;
            EXPECT_EQ(outcome->items, outcome->sink.batches.back().offset);
        }
    }
    // Both outcomes occur: the damage is real, and reading survives it.
    EXPECT_GT(errors, 0);
    EXPECT_GT(readable, 0);
}

TEST(PstRobustness, LargeMailboxSkipsTheThreadScan) {
    SKIP_WITHOUT_PST_CORPUS();
    const auto dir = scratch_dir("large");
    const auto path = dir / "large.pst";
    std::filesystem::copy_file(corpus_pst_dir() / "testPST.pst", path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    // Sparse growth past the limit: no disk space used, and libpff reads the
    // mailbox as before.
    std::filesystem::resize_file(path, 530'000'000);
    auto outcome = run_stream(path, "large.pst");
    EXPECT_EQ(outcome->reported,
              "info: PST thread scan skipped for large file (0.5 GB > 0.5 GB threshold); "
              "thread/parent IDs will be omitted to avoid excessive memory usage\n");
    outcome->sink.expect_well_formed_stream();
    const auto items = outcome->sink.all_items();
    ASSERT_EQ(items.size(), 6u);
    for (const ItemRecord& item : items) {
        EXPECT_FALSE(item.message_id.empty());
        EXPECT_EQ(item.parent_id, "");
        EXPECT_EQ(item.thread_id, "");
    }
    std::filesystem::remove(path);
}

TEST(PstRobustness, MailboxThreadsRunSideBySide) {
    SKIP_WITHOUT_PST_CORPUS();
    // The driver runs one mailbox thread per worker; libpff state is per
    // file, so parallel extractions must agree with a lone one.
    const auto path = corpus_pst_dir() / "Outlook_1.pst";
    RecordingSink alone;
    stream_pst(path, "box", alone, {});
    const auto expected = alone.all_items();

    constexpr int kThreads = 4;
    std::vector<RecordingSink> sinks(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { stream_pst(path, "box", sinks[t], {}); });
    }
    for (auto& t : threads) t.join();
    for (const RecordingSink& sink : sinks) {
        sink.expect_well_formed_stream();
        const auto items = sink.all_items();
        ASSERT_EQ(items.size(), expected.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].message_id, expected[i].message_id);
            EXPECT_EQ(items[i].subject, expected[i].subject);
            EXPECT_EQ(items[i].body_html, expected[i].body_html);
            EXPECT_EQ(items[i].raw_attachments.size(), expected[i].raw_attachments.size());
        }
    }
}

TEST(PstBatching, BatchesOfAHundredWithRunningOffsets) {
    RecordingSink sink;
    MailboxBatcher batcher(sink, "box.pst", "PST");
    for (int i = 0; i < 250; ++i) {
        ItemRecord item;
        item.subject = std::to_string(i);
        batcher.add(std::move(item));
    }
    EXPECT_EQ(batcher.finish(), 250u);
    EXPECT_EQ(sink.progress_texts, (std::vector<std::string>{"Extracting PST: box.pst"}));
    ASSERT_EQ(sink.batches.size(), 3u);
    const std::size_t sizes[] = {100, 100, 50};
    const std::uint64_t offsets[] = {0, 100, 200};
    for (std::size_t b = 0; b < 3; ++b) {
        EXPECT_EQ(sink.batches[b].items.size(), sizes[b]);
        EXPECT_EQ(sink.batches[b].offset, offsets[b]);
        EXPECT_FALSE(sink.batches[b].final);
        EXPECT_EQ(sink.batches[b].items.front().subject, std::to_string(offsets[b]));
    }
}

TEST(PstBatching, LargeItemsCloseABatchBeforeAHundred) {
    // Twenty-five items of 10 MiB each (text, HTML and an attachment): a
    // batch closes once it holds 64 MiB, at its seventh item.
    RecordingSink sink;
    MailboxBatcher batcher(sink, "big.mbox", "mbox");
    for (int i = 0; i < 25; ++i) {
        ItemRecord item;
        item.body.assign(4 << 20, 'b');
        item.body_html.assign(2 << 20, 'h');
        item.raw_attachments.push_back({"a.bin", std::vector<std::uint8_t>(4 << 20, 1)});
        batcher.add(std::move(item));
    }
    EXPECT_EQ(batcher.finish(), 25u);
    std::vector<std::size_t> sizes;
    std::vector<std::uint64_t> offsets;
    for (const auto& b : sink.batches) {
        sizes.push_back(b.items.size());
        offsets.push_back(b.offset);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{7, 7, 7, 4}));
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 7, 14, 21}));
}

TEST(PstBatching, ExactlyOneHundredAndNone) {
    RecordingSink hundred;
    MailboxBatcher full(hundred, "a.pst", "PST");
    for (int i = 0; i < 100; ++i) full.add(ItemRecord{});
    EXPECT_EQ(full.finish(), 100u);
    ASSERT_EQ(hundred.batches.size(), 1u);  // no empty trailing batch

    RecordingSink empty;
    MailboxBatcher nothing(empty, "b.pst", "PST");
    EXPECT_EQ(nothing.finish(), 0u);
    EXPECT_TRUE(empty.batches.empty());
    EXPECT_TRUE(empty.progress_texts.empty());  // "Extracting" only precedes a batch
}

// Held batches stay back however many fill up, are filled in on release
// and then leave as they would have, each with the walk position of its
// last item; the batch being filled stays open and goes on as usual.
TEST(PstBatching, HeldBatchesLeaveFilledInOnRelease) {
    struct Case {
        int before_release;
        int after_release;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {100, 30, {100, 30}},             // one full batch when released
        {40, 90, {100, 30}},              // released early: filled up as usual
        {7, 0, {7}},                      // the whole mailbox held
        {250, 0, {100, 100, 50}},         // several batches held
        {230, 100, {100, 100, 100, 30}},  // the open one filled up after release
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before_release);
        RecordingSink sink;
        MailboxBatcher batcher(sink, "box.pst", "PST");
        batcher.hold();
        for (int i = 0; i < c.before_release; ++i) {
            ItemRecord item;
            item.body = "text";
            // Walk positions run two per item: every other message is lost.
            batcher.add(std::move(item), 2 * static_cast<std::uint64_t>(i) + 2);
        }
        EXPECT_TRUE(sink.batches.empty());
        EXPECT_TRUE(sink.progress_texts.empty());
        EXPECT_EQ(batcher.held_items(), static_cast<std::size_t>(c.before_release));
        EXPECT_EQ(batcher.held_bytes(), 4u * static_cast<std::uint64_t>(c.before_release));
        batcher.release([](ItemRecord& item) { item.thread_id = "t"; });
        EXPECT_EQ(batcher.held_items(), 0u);
        for (int i = 0; i < c.after_release; ++i) batcher.add(ItemRecord{});
        EXPECT_EQ(batcher.finish(), static_cast<std::uint64_t>(c.before_release + c.after_release));
        std::vector<std::size_t> sizes;
        for (const auto& b : sink.batches) sizes.push_back(b.items.size());
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(sink.progress_texts, (std::vector<std::string>{"Extracting PST: box.pst"}));
        // The full batches held carry the position after their last item.
        for (std::size_t b = 0; b < static_cast<std::size_t>(c.before_release / 100); ++b) {
            const SentBatch& batch = sink.batches[b];
            EXPECT_EQ(batch.walked, 2 * (batch.offset + batch.items.size())) << b;
        }
        const auto items = sink.all_items();
        for (int i = 0; i < static_cast<int>(items.size()); ++i) {
            EXPECT_EQ(items[i].thread_id, i < c.before_release ? "t" : "") << i;
        }
    }
}

}  // namespace
}  // namespace corvel
