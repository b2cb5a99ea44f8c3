// The format table against the behaviour it claims: every row routes where
// it says, and every list derived from it agrees with it.
#include "pipeline/formats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "pipeline/dispatch.h"
#include "pipeline/work_item.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;

class CollectingSink final : public MailboxSink {
public:
    void progress(std::string) override {}
    void batch(std::vector<ItemRecord> items, std::uint64_t, bool final) override {
        items_seen += items.size();
        if (final) ++finals;
    }
    void problem(std::string line) override { problems.push_back(std::move(line)); }
    std::uint64_t items_seen = 0;
    int finals = 0;
    std::vector<std::string> problems;
};

class FormatTable : public ::testing::Test {
protected:
    void SetUp() override {
        // One folder per test: ctest runs the tests of a fixture side by side.
        dir_ = fs::path(CORVEL_TEST_TMP) / "formats" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // A file of the row's extension holding bytes no reader accepts.
    fs::path junk_file(std::string_view ext) {
        const fs::path path = dir_ / ("junk." + std::string(ext));
        std::ofstream(path, std::ios::binary) << "not a real file of this kind\n";
        return path;
    }
    fs::path dir_;
};

TEST_F(FormatTable, EveryRowRoutesWhereItSays) {
    for (const FormatRow& row : format_table()) {
        SCOPED_TRACE(std::string(row.extension));
        const fs::path file = junk_file(row.extension);
        WorkItem item = make_top_level_item(file, file.filename().string(), dir_ / "out",
                                            std::string(row.extension));
        EXPECT_EQ(item.kind == WorkItemKind::Archive, row.route == FormatRoute::Archive);
        switch (row.route) {
            case FormatRoute::Document: {
                ASSERT_NE(row.read, nullptr);
                ParseResult result = parse_file(item, ParseContext{});
                // A document reader either fails the file with its own words
                // or yields records; never the "no reader" answer.
                if (!result) {
                    EXPECT_NE(result.error(), "unsupported file type");
                } else {
                    ASSERT_FALSE(result->empty());
                    EXPECT_EQ(result->front().file_path, file.string());
                    if (row.legacy_office) {
                        ASSERT_FALSE(result->front().notes.empty());
                        EXPECT_EQ(
                            result->front().notes[0].text.rfind(
                                "legacy " + std::string(row.extension) + " parse warning: ", 0),
                            0u);
                    }
                }
                break;
            }
            case FormatRoute::Mailbox: {
                ASSERT_NE(row.stream, nullptr);
                CollectingSink sink;
                row.stream(file, "shown", sink, PstRuntimeCounters{});
                // Whatever the bytes, the stream ends with its final batch.
                EXPECT_EQ(sink.finals, 1);
                if (row.libpff) {
                    EXPECT_EQ(sink.items_seen, 0u);
                    EXPECT_FALSE(sink.problems.empty());
                }
                // The worker never hands a mailbox to the parser.
                EXPECT_EQ(parse_file(item, ParseContext{}).error(), "unsupported file type");
                break;
            }
            case FormatRoute::Archive:
                EXPECT_EQ(row.read, nullptr);
                EXPECT_EQ(row.stream, nullptr);
                break;
        }
    }
}

TEST_F(FormatTable, DerivedListsAgreeWithTheRows) {
    std::set<std::string_view> seen;
    std::string listed;
    for (const FormatRow& row : format_table()) {
        EXPECT_TRUE(seen.insert(row.extension).second) << "duplicate row " << row.extension;
        for (char c : row.extension) EXPECT_FALSE(c >= 'A' && c <= 'Z') << row.extension;
        EXPECT_EQ(find_format(row.extension), &row);
        EXPECT_TRUE(is_supported_extension(row.extension));
        EXPECT_EQ(is_supported_inner_extension(row.extension), row.inner);
        listed += (listed.empty() ? "." : ", .") + std::string(row.extension);
    }
    EXPECT_EQ(supported_extensions_text(), listed);

    for (std::string_view other : {"", "exe", "DOCX", "zipx", "pdf.bak"}) {
        EXPECT_EQ(find_format(other), nullptr) << other;
        EXPECT_FALSE(is_supported_extension(other)) << other;
        EXPECT_FALSE(is_supported_inner_extension(other)) << other;
        WorkItem item;
        item.extension = std::string(other);
        EXPECT_EQ(parse_file(item, ParseContext{}).error(), "unsupported file type");
    }
}

}  // namespace
}  // namespace corvel
