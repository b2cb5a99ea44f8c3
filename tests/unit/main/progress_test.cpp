/*
 * Tests progress_line, which renders a ProgressState as a status line no wider than the given
 * width, and eta_seconds. Percent, rate and ETA follow bytes. A narrow line drops whole fields in
 * this order: items, then rate, ETA and failures. Only after that is the text itself cut.
 */
#include "main/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace corvel {
namespace {

TEST(ProgressLine, CountsFilesAndMeasuresBytes) {
    ProgressState s;
    s.files_done = 412;
    s.files_total = 3003;
    s.bytes_done = 250'000'000;
    s.bytes_total = 1'000'000'000;
    s.items = 36205;
    s.failed = 2;
    s.seconds = 10;
    // 25 MB/s; 750 MB left: 30 s.
    EXPECT_EQ(progress_line(s, 200),
              "412/3,003 files  25%  36,205 items  2 failed  25.0 MB/s  ETA 00:00:30");
    EXPECT_EQ(eta_seconds(s), 30u);
}

TEST(ProgressLine, NarrowLinesKeepWhatMattersMost) {
    ProgressState s;
    s.files_done = 1;
    s.files_total = 3;
    s.bytes_done = 100;
    s.bytes_total = 400;
    s.items = 7;
    s.failed = 1;
    // One second for 100 bytes is 100 B/s, shown as 0.0 MB/s, and the 300 bytes left give the 3 s
    // ETA.
    s.seconds = 1;
    struct Case {
        std::size_t width;
        std::string line;
    } cases[] = {
        {80, "1/3 files  25%  7 items  1 failed  0.0 MB/s  ETA 00:00:03"},
        {48, "1/3 files  25%  1 failed  0.0 MB/s  ETA 00:00:03"},
        {38, "1/3 files  25%  1 failed  ETA 00:00:03"},
        {24, "1/3 files  25%  1 failed"},
        {15, "1/3 files  25%"},
        {5, "1/3 f"},
    };
    for (const Case& c : cases) {
        const std::string line = progress_line(s, c.width);
        EXPECT_EQ(line, c.line) << c.width;
        // Even the 5-column case, which cuts mid-word, must not exceed the width.
        EXPECT_LE(line.size(), c.width);
    }
}

TEST(ProgressLine, PercentFollowsBytesAndNeverClaimsTheEndEarly) {
    ProgressState s;
    s.files_total = 100;
    s.bytes_total = 1000;
    s.seconds = 5;
    struct Case {
        std::uint64_t files, bytes;
        const char* percent;
    } cases[] = {
        // Many small files done, the big one still being read.
        {99, 100, " 10%"},
        // 99% only once 99% of the bytes are done.
        {50, 989, " 98%"},
        {50, 990, " 99%"},
        // All bytes counted but a file still open: not 100%.
        {99, 1000, " 99%"},
        {100, 1000, " 100%"},
    };
    // 989 of 1000 bytes shows 98, so the figure is rounded down, not to the nearest; the space on
    // each side makes the search match the whole figure.
    for (const Case& c : cases) {
        s.files_done = c.files;
        s.bytes_done = c.bytes;
        const std::string line = progress_line(s, 200);
        EXPECT_NE(line.find(std::string(c.percent) + " "), std::string::npos)
            << c.files << " " << c.bytes << ": " << line;
    }
}

TEST(ProgressLine, NoEtaBeforeTheFirstByte) {
    ProgressState s;
    s.files_total = 1;
    s.bytes_total = 1000;
    s.seconds = 3;
    // With no byte done there is no rate to divide by, so there is no ETA; once every byte is done
    // the ETA is zero.
    EXPECT_FALSE(eta_seconds(s).has_value());
    EXPECT_NE(progress_line(s, 200).find("ETA --:--:--"), std::string::npos);
    s.files_done = 1;
    s.bytes_done = 1000;
    EXPECT_EQ(eta_seconds(s), 0u);
}

}  // namespace
}  // namespace corvel
