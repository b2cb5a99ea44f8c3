// Shared helpers of the mailbox tests: a sink that records everything and
// the location of the sample mailboxes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/mailbox_sink.h"

namespace corvel::testing_pst {

struct SentBatch {
    std::vector<ItemRecord> items;
    std::uint64_t offset = 0;
    bool final = false;
    // Walk positions read once these items are written (as the driver's
    // sink takes it: from the extraction's `reading`, or the held batch's).
    std::uint64_t walked = 0;
};

class RecordingSink final : public MailboxSink {
public:
    void progress(std::string text) override { progress_texts.push_back(std::move(text)); }
    void batch(std::vector<ItemRecord> items, std::uint64_t offset, bool final) override {
        batches.push_back(SentBatch{std::move(items), offset, final, walked_});
    }
    void held_batch(std::vector<ItemRecord> items, std::uint64_t offset,
                    std::uint64_t walked) override {
        batches.push_back(SentBatch{std::move(items), offset, false, walked});
    }
    bool reading(MailboxPass pass, std::uint64_t position) override {
        if (pass == MailboxPass::Extract) {
            walked_ = position + 1;
            // The scan's look at the message is not over yet: both read it
            // in one go.
            if (scanning_ == position) ++extracted_while_scanning_;
        } else {
            scanning_ = position;
        }
        return true;
    }
    void read_done() override { scanning_.reset(); }
    void problem(std::string line) override { problems.push_back(std::move(line)); }

    // Messages the extraction read in the same walk as the thread scan
    // (read as soon as the scan came to them, not after it).
    std::uint64_t extracted_while_scanning() const { return extracted_while_scanning_; }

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

private:
    std::uint64_t walked_ = 0;
    std::optional<std::uint64_t> scanning_;
    std::uint64_t extracted_while_scanning_ = 0;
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
