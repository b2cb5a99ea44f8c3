// Items that lead back: two clean runs over a tree of archives, messages
// with attachments and embedded messages write the same bytes, and every
// record names its origin inside the input tree, never a scratch copy.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "run_binary.h"
#include "scratch_tree.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;

class Lineage : public ScratchTree {
protected:
    Lineage() : ScratchTree("lineage") {}
};

TEST_F(Lineage, TwoCleanRunsAreByteIdenticalAndLeadBackToTheInput) {
    if (!fs::exists(kCorpus / "msg" / "with-embedded-msg.msg")) {
        GTEST_SKIP() << "the shared corpus is not here";
    }
    // A message with an attachment and one with an embedded message, loose
    // and inside a ZIP that also holds a nested ZIP.
    fs::create_directories(dir_ / "stage" / "inner");
    for (const char* name : {"with-attachment.msg", "with-embedded-msg.msg"}) {
        fs::copy_file(kCorpus / "msg" / name, dir_ / "in" / name);
        fs::copy_file(kCorpus / "msg" / name, dir_ / "stage" / "inner" / name);
    }
    fs::copy_file(fs::path(CORVEL_SOURCE_DIR) / "sample" / "memo.docx",
                  dir_ / "stage" / "memo.docx");
    const std::string zip = "cd '" + (dir_ / "stage").string() +
                            "' && bsdtar --format zip -cf nested.zip memo.docx && bsdtar "
                            "--format zip -cf ../in/bundle.zip inner nested.zip";
    ASSERT_EQ(std::system(zip.c_str()), 0);

    for (const char* out : {"out1", "out2"}) {
        RunOutput r = run_corvel({"in", out, "--export-rag-jsonl"}, dir_);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const auto first = every_file(dir_ / "out1");
    const auto second = every_file(dir_ / "out2");
    EXPECT_EQ(first, second);

    // Every line names a file below the input root or a path inside one;
    // each item's item.json carries its own lineage id, its parent's and the
    // same source path.
    std::set<std::string> sources;
    std::map<std::string, nlohmann::json> by_id;
    for (const auto& line : read_jsonl(dir_ / "out1" / "hierarchy.manifest.jsonl")) {
        const std::string source = line["source_path"];
        sources.insert(source);
        by_id[line["id"]] = line;
        const std::string top = source.substr(0, source.find("!/"));
        EXPECT_TRUE(fs::exists(dir_ / "in" / top)) << source;
        EXPECT_EQ(source.find("temp/"), std::string::npos) << source;
    }
    for (const char* expected :
         {"bundle.zip", "bundle.zip!/inner/with-embedded-msg.msg", "bundle.zip!/nested.zip",
          "bundle.zip!/nested.zip!/memo.docx", "with-attachment.msg"}) {
        EXPECT_EQ(sources.count(expected), 1u) << expected;
    }
    bool attachment_seen = false;
    for (const auto& [rel, text] : first) {
        if (!rel.ends_with("item.json")) continue;
        const auto doc = nlohmann::json::parse(text);
        const std::string id = doc["metadata"]["lineage_id"];
        ASSERT_EQ(by_id.count(id), 1u) << rel;
        EXPECT_EQ(doc["metadata"]["container_parent_id"], by_id[id]["parent_id"]) << rel;
        EXPECT_EQ(doc["source"]["file_path"], by_id[id]["source_path"]) << rel;
        const std::string source = doc["source"]["file_path"];
        if (source.find("!/item_0001/attachments/") != std::string::npos) attachment_seen = true;
    }
    EXPECT_TRUE(attachment_seen);
}

}  // namespace
}  // namespace corvel::e2e
