/*
 * Tests the statistics text helpers and how a run uses them: the one-line stats block and its
 * optional extra lines, ETA formatting, the ActiveFiles list, and a full run driven through
 * DriverHooks. In the full run, a recording Progress and a deliberately slow parser replace the
 * real ones. A watcher thread polls the progress detail callback while the run is active, so the
 * test can check both the rows shown mid-read and the messages the driver sent.
 */
#include "main/statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "main/driver.h"

namespace corvel {
namespace {

TEST(Statistics, BlockLayout) {
    StatisticsSnapshot s;
    s.done = 3;
    s.total = 10;
    s.failed = 1;
    s.active = 2;
    s.workers = 4;
    s.queued = 5;
    s.bytes = 3 * 1048576;
    s.seconds = 2.0;
    s.office_total = 7;
    s.office_ok = 6;
    s.office_failed = 1;
    s.libpff_started = 2;
    s.pst_items = 250;
    // The worked numbers are as follows. 3 items in 2.0 s gives 1.50/s. 3 MB (3 * 1048576 bytes)
    // in 2 s gives 1.5 MB/s, which over a day rounds to 0.1 TB. The 7 items left at 1.5/s take
    // about 4.7 s, which shows as 00:00:05.
    EXPECT_EQ(
        statistics_block(s, false),
        "stats: done=3/10 failed=1 active=2/4 q=5 rate=1.50/s throughput=1.5 MB/s (0.1 TB/day) "
        "data=3.00 MB eta=00:00:05\n");
    // The verbose block is the short block followed by the extra lines, so cutting off the short
    // block's length compares only the extra lines. libpff_failed is never set and is expected as
    // 0.
    EXPECT_EQ(statistics_block(s, true).substr(statistics_block(s, false).size()),
              "legacy_office: total=7 ok=6 failed=1\nruntime: libpff_started=2 libpff_failed=0 "
              "pst_items=250\n");
}

// The third argument is elapsed seconds. With 1 of 2 done in 3.5 s, the one left takes 3.5 s and
// shows as 4. With 100000 left at one per second, the ETA is 27:46:40.
TEST(Statistics, Eta) {
    EXPECT_EQ(eta_text(0, 10, 5.0), "00:00:00");      // no rate yet
    EXPECT_EQ(eta_text(1, 2, 3.5), "00:00:04");       // rounded up
    EXPECT_EQ(eta_text(5, 3, 1.0), "00:00:00");       // more done than total
    EXPECT_EQ(eta_text(1, 100001, 1.0), "27:46:40");  // hours are not wrapped at 24
}

TEST(Statistics, ActiveFilesText) {
    ActiveFiles files;
    EXPECT_EQ(files.text(), "active_files:\n  \u25b6 none");
    files.add("a.pdf");
    files.add("b.pdf");
    // a.pdf is added twice and removed once, yet it is still listed, and after b.pdf, so each add
    // counts separately.
    files.add("a.pdf");
    files.remove("a.pdf");
    EXPECT_EQ(files.text(), "active_files:\n  \u25b6 b.pdf\n  \u25b6 a.pdf");
}

// Records only messages and the detail callback, each under the mutex, because the driver and the
// watcher thread both touch them. finish is stored with a "finish:" prefix so the last message can
// be told apart.
class RecordingProgress final : public Progress {
public:
    void start_spinner(const std::string&) override {}
    void finish_spinner() override {}
    void set_length(std::uint64_t) override {}
    void advance(std::uint64_t) override {}
    void set_message(const std::string& m) override {
        std::lock_guard lock(mutex);
        messages.push_back(m);
    }
    void finish(const std::string& m) override { set_message("finish:" + m); }
    void clear() override {}
    void set_detail(std::function<std::string()> rows) override {
        std::lock_guard lock(mutex);
        detail = std::move(rows);
    }
    std::mutex mutex;
    std::vector<std::string> messages;
    std::function<std::string()> detail;
};

// The 1.6 s sleep keeps the file active long enough for the 100 ms watcher to see it listed.
ParseResult slow_reader(const WorkItem& item, const ParseContext&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    ItemRecord r;
    r.item_type = "document";
    r.file_path = item.path.string();
    return std::vector<ItemRecord>{r};
}

// With --stats the files being read are listed under the progress line;
// its counts are the line's own, so no second "done" count competes.
TEST(Statistics, StatsListTheFilesBeingRead) {
    namespace fs = std::filesystem;
    const fs::path base = fs::path(CORVEL_TEST_TMP) / "stats";
    fs::remove_all(base);
    fs::create_directories(base / "in");
    std::ofstream(base / "in" / "a.pdf") << "x";
    RunConfig config;
    config.input_dir = (base / "in").string();
    config.output_dir = (base / "out").string();
    config.stats_enabled = true;
    config.stats_interval_secs = 0;
    config.runtime_stats = true;
    RecordingProgress progress;
    DriverHooks hooks;
    hooks.parse = &slow_reader;
    hooks.progress = &progress;
    std::atomic<bool> running{true};
    std::vector<std::string> seen;
    // Asks for the rows while the slow file is read, as a redraw would.
    std::thread watcher([&] {
        while (running) {
            {
                // Holding the mutex while calling detail stops set_detail from replacing the
                // function during the call.
                std::lock_guard lock(progress.mutex);
                if (progress.detail) seen.push_back(progress.detail());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(config, hooks), 0);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    // The watcher runs until run() returns, and it is joined before seen is read.
    running = false;
    watcher.join();
    // runtime_stats is on, so the legacy_office row follows the file list; rfind at position 0 is
    // a prefix test.
    const std::string reading =
        "active_files:\n  \u25b6 " + (base / "in" / "a.pdf").string() + "\nlegacy_office: ";
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const std::string& rows) {
        return rows.rfind(reading, 0) == 0;
    })) << (seen.empty() ? std::string("no rows") : seen.front());
    // Stats go only into the detail rows, never into progress messages.
    for (const auto& m : progress.messages) {
        EXPECT_EQ(m.find("stats: "), std::string::npos) << m;
        EXPECT_EQ(m.find("throughput="), std::string::npos) << m;
    }
    EXPECT_EQ(progress.messages.back(), "finish:Completed.");
}

}  // namespace
}  // namespace corvel
