// Office documents through the binary: item.json and manifest lines as
// written for real files made by LibreOffice (the bundled sample).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "pipeline/work_item.h"
#include "run_binary.h"
#include "scratch_tree.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;

class Documents : public ScratchTree {
protected:
    Documents() : ScratchTree("docs") {}
    void copy_sample(const std::string& rel, const std::string& to) {
        fs::create_directories((dir_ / "in" / to).parent_path());
        fs::copy_file(fs::path(CORVEL_SOURCE_DIR) / "sample" / rel, dir_ / "in" / to);
    }
    std::vector<std::string> manifest_lines() {
        return lines_of(read_file(dir_ / "out" / "hierarchy.manifest.jsonl"));
    }
};

TEST_F(Documents, DocxItemJsonAndManifestAreExact) {
    copy_sample("memo.docx", "Memo.DOCX");
    RunOutput r = run_corvel({"in", "out"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string id = lineage_key("", "input_file", "memo.docx", 0);
    const std::string item = lineage_key(id, "item", "1|document|", 1);
    const std::string key = sha256_hex(read_file(dir_ / "in" / "Memo.DOCX"));
    const std::string content =
        "Quarterly memo\nThe harbour office reports a shipment of 42 crates of copper wire.\n"
        "Please review the attached budget before Friday.";
    const std::string expected =
        std::string("{\n") +
        "  \"content\": \"Quarterly memo\\nThe harbour office reports a shipment of 42 crates of "
        "copper wire.\\nPlease review the attached budget before Friday.\",\n"
        "  \"metadata\": {\n"
        "    \"item_type\": \"document\",\n"
        "    \"headers\": {\n"
        "      \"from\": \"\",\n"
        "      \"to\": [],\n"
        "      \"cc\": [],\n"
        "      \"bcc\": [],\n"
        "      \"subject\": \"Memo.DOCX\",\n"
        "      \"date\": \"\",\n"
        "      \"message_id\": \"\",\n"
        "      \"in_reply_to\": \"\",\n"
        "      \"references\": []\n"
        "    },\n"
        "    \"chunks\": [\n"
        "      \"Quarterly memo\\nThe harbour office reports a shipment of 42 crates of copper "
        "wire.\\nPlease review the attached budget before Friday.\"\n"
        "    ],\n"
        "    \"ocr_applied\": false,\n"
        "    \"document_md5\": \"" +
        md5_hex(content) +
        "\",\n"
        // The key is the SHA-256 of the file; the language that of its text.
        "    \"dedupe_key\": \"" +
        key +
        "\",\n"
        "    \"language\": \"en\",\n"
        "    \"language_confidence\": 0.99,\n"
        // The item names its own lineage and its parent's.
        "    \"schema_version\": 2,\n"
        "    \"lineage_id\": \"" +
        item + "\",\n    \"lineage_root_id\": \"" + id +
        "\",\n"
        "    \"lineage_path\": [\n"
        "      \"" +
        id + "\",\n      \"" + item +
        "\"\n"
        "    ],\n"
        "    \"container_parent_id\": \"" +
        id +
        "\",\n"
        "    \"relationship_type\": \"derived_item\",\n"
        "    \"depth\": 1,\n"
        "    \"family_id\": \"" +
        item +
        "\"\n"
        "  },\n"
        "  \"source\": {\n"
        "    \"file_path\": \"Memo.DOCX\",\n"
        "    \"folder_path\": \"\"\n"
        "  },\n"
        "  \"attachments\": [],\n"
        "  \"parent_id\": \"\",\n"
        "  \"thread_id\": \"\"\n"
        "}";
    EXPECT_EQ(read_file(dir_ / "out" / "Memo" / "item_0001" / "item.json"), expected);

    auto lines = manifest_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "{\"id\":\"" + id + "\",\"root_id\":\"" + id +
                  "\",\"parent_id\":null,\"kind\":\"source_docx\",\"name\":\"Memo.DOCX\","
                  "\"source_path\":\"Memo.DOCX\",\"relationship_type\":\"root\",\"depth\":0,"
                  "\"status\":\"parsed\"}");
    EXPECT_EQ(lines[1],
              "{\"id\":\"" + item + "\",\"root_id\":\"" + id + "\",\"parent_id\":\"" + id +
                  "\",\"kind\":\"item\",\"name\":\"Memo.DOCX\",\"source_path\":\"Memo.DOCX\","
                  "\"relationship_type\":\"derived_item\",\"depth\":1,\"status\":\"parsed\","
                  "\"dedupe_key\":\"" +
                  key + "\",\"family_id\":\"" + item + "\",\"item_dir\":\"Memo/item_0001\"}");
}

TEST_F(Documents, ArchiveOfLegacyFilesWithRagExport) {
    copy_sample("reports/bundle.zip", "bundle.zip");
    copy_sample("reports/budget.xlsx", "budget.xlsx");
    RunOutput r = run_corvel({"in", "out", "--export-rag-jsonl", "--runtime-stats"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Office Metrics: total=2 ok=2 failed=0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("zip_child_tasks=2"), std::string::npos);

    auto doc = nlohmann::json::parse(
        read_file(dir_ / "out" / "bundle" / "memo" / "item_0001" / "item.json"));
    EXPECT_NE(doc["content"].get<std::string>().find("42 crates of copper wire"),
              std::string::npos);
    auto sheet =
        nlohmann::json::parse(read_file(dir_ / "out" / "budget" / "item_0001" / "item.json"));
    EXPECT_NE(sheet["content"].get<std::string>().find("Copper wire"), std::string::npos);

    // Every item of the run reaches the chunk export with its lineage.
    std::istringstream rag(read_file(dir_ / "out" / "exports" / "chunks.rag.jsonl"));
    int lines = 0;
    for (std::string line; std::getline(rag, line); ++lines) {
        auto j = nlohmann::json::parse(line);
        EXPECT_EQ(j["metadata"]["relationship_type"], "derived_item");
        EXPECT_GE(j["metadata"]["depth"].get<int>(), 1);
    }
    EXPECT_EQ(lines, 3);

    auto manifest = manifest_lines();
    int archive_entries = 0;
    for (const auto& line : manifest) {
        auto j = nlohmann::json::parse(line);
        if (j["relationship_type"] == "archive_entry") {
            ++archive_entries;
            EXPECT_EQ(j["depth"], 1);
            EXPECT_EQ(j["parent_id"], lineage_key("", "input_zip", "bundle.zip", 0));
        }
    }
    EXPECT_EQ(archive_entries, 2);
}

TEST_F(Documents, DamagedDocumentsYieldEmptyRecordsNotFailures) {
    fs::create_directories(dir_ / "in");
    std::ofstream(dir_ / "in" / "broken.docx") << "not a zip";
    std::ofstream(dir_ / "in" / "broken.xls") << "not a compound file";
    RunOutput r = run_corvel({"in", "out", "--runtime-stats"}, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Office Metrics: total=1 ok=0 failed=1"), std::string::npos) << r.out;
    // The two files share the stem, so one of them lands in a suffixed folder.
    int items = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "out")) {
        if (entry.path().filename() != "item.json") continue;
        ++items;
        EXPECT_EQ(nlohmann::json::parse(read_file(entry.path()))["content"], "");
    }
    EXPECT_EQ(items, 2);
    EXPECT_TRUE(fs::exists(dir_ / "out" / "broken" / "item_0001" / "item.json"));
    EXPECT_NE(fs::exists(dir_ / "out" / "broken_docx"), fs::exists(dir_ / "out" / "broken_xls"));
}

TEST_F(Documents, NoLocalOutputWritesOnlyTheManifest) {
    copy_sample("memo.docx", "memo.docx");
    RunOutput r = run_corvel({"in", "out", "--no-local-output"}, dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(dir_ / "out" / "memo"));
    EXPECT_EQ(manifest_lines().size(), 2u);
}

}  // namespace
}  // namespace corvel::e2e

namespace corvel::e2e {
namespace {

// Documents read only in part are listed in exceptions.jsonl with the
// reasons in a user's words; complete ones are not; the manifest keeps its
// statuses; the report is written also without item folders.
class ExceptionsReport : public ScratchTree {
protected:
    ExceptionsReport() : ScratchTree("exceptions") {}
};

TEST_F(ExceptionsReport, ListsEncryptedAndDamagedDocuments) {
    const fs::path fixtures = fs::path(CORVEL_SOURCE_DIR) / "tests/fixtures/fidelity";
    fs::copy_file(fixtures / "locked.pdf", dir_ / "in/locked.pdf");
    fs::copy_file(fixtures / "letter.docx", dir_ / "in/good.docx");
    // A package whose entries were encrypted with zip -P.
    fs::copy_file(fs::path(CORVEL_SOURCE_DIR) / "tests/fixtures/office/encrypted_entry.docx",
                  dir_ / "in/locked.docx");
    const std::string docx = read_file(fixtures / "letter.docx");
    {
        std::ofstream cut(dir_ / "in/cut.docx", std::ios::binary);
        cut << docx.substr(0, docx.size() / 2);
    }
    for (const bool local : {true, false}) {
        fs::remove_all(dir_ / "out");
        std::vector<std::string> args = {"in", "out"};
        if (!local) args.push_back("--no-local-output");
        RunOutput r = run_corvel(args, dir_);
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, nlohmann::json> lines;
        std::istringstream in(read_file(dir_ / "out/exceptions.jsonl"));
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line);
            lines[j["source_path"].get<std::string>()] = j;
        }
        ASSERT_EQ(lines.size(), 3u) << read_file(dir_ / "out/exceptions.jsonl");
        EXPECT_EQ(lines["locked.pdf"]["reasons"],
                  nlohmann::json::array({"encrypted: password required"}));
        EXPECT_EQ(lines["locked.docx"]["reasons"],
                  nlohmann::json::array({"encrypted: password required"}));
        EXPECT_EQ(lines["locked.pdf"]["kind"], "source_pdf");
        EXPECT_EQ(lines["locked.pdf"]["id"].get<std::string>().size(), 40u);
        const auto reasons = lines["cut.docx"]["reasons"];
        ASSERT_EQ(reasons.size(), 1u);
        EXPECT_TRUE(reasons[0].get<std::string>().starts_with("corrupt: docx zip error: "))
            << reasons;
        EXPECT_EQ(read_file(dir_ / "out/hierarchy.manifest.jsonl").find("\"status\":\"failed\""),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace corvel::e2e
