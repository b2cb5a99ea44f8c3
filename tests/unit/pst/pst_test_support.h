// Shared helpers of the mailbox tests: a sink that records everything and
// the location of the sample mailboxes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/mailbox_sink.h"

namespace corvel::testing_pst {

struct SentBatch {
    std::vector<ItemRecord> items;
    std::uint64_t offset = 0;
    bool final = false;
};

class RecordingSink final : public MailboxSink {
public:
    void progress(std::string text) override { progress_texts.push_back(std::move(text)); }
    void batch(std::vector<ItemRecord> items, std::uint64_t offset, bool final) override {
        batches.push_back(SentBatch{std::move(items), offset, final});
    }
    void problem(std::string line) override { problems.push_back(std::move(line)); }

    std::vector<ItemRecord> all_items() const {
        std::vector<ItemRecord> out;
        for (const SentBatch& b : batches) out.insert(out.end(), b.items.begin(), b.items.end());
        return out;
    }

    // Every mailbox ends with exactly one final, empty batch carrying the
    // total; earlier batches carry running offsets.
    void expect_well_formed_stream() const {
        ASSERT_FALSE(batches.empty());
        std::uint64_t sent = 0;
        for (std::size_t i = 0; i + 1 < batches.size(); ++i) {
            EXPECT_FALSE(batches[i].final) << "batch " << i;
            EXPECT_EQ(batches[i].offset, sent) << "batch " << i;
            EXPECT_FALSE(batches[i].items.empty()) << "batch " << i;
            EXPECT_LE(batches[i].items.size(), 100u) << "batch " << i;
            sent += batches[i].items.size();
        }
        EXPECT_TRUE(batches.back().final);
        EXPECT_TRUE(batches.back().items.empty());
        EXPECT_EQ(batches.back().offset, sent);
    }

    std::vector<std::string> progress_texts;
    std::vector<std::string> problems;
    std::vector<SentBatch> batches;
};

inline std::filesystem::path corpus_pst_dir() {
    return std::filesystem::path(CORVEL_SHARED_DIR) / "corpus" / "pst";
}

// A fresh, empty scratch directory for one test.
inline std::filesystem::path scratch_dir(const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(CORVEL_TEST_TMP) / "pst" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace corvel::testing_pst

#define SKIP_WITHOUT_PST_CORPUS()                                                    \
    do {                                                                             \
        if (!std::filesystem::is_directory(::corvel::testing_pst::corpus_pst_dir())) \
            GTEST_SKIP() << "sample mailboxes not available";                        \
    } while (0)
