// Mail through the binary on real files written by mail clients (the shared
// corpus); skipped when the corpus is not there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "run_binary.h"
#include "scratch_tree.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;

class Mail : public ScratchTree {
protected:
    Mail() : ScratchTree("mail") {}
    void SetUp() override {
        if (!fs::is_directory(kCorpus)) GTEST_SKIP() << "corpus not available";
        ScratchTree::SetUp();
    }
    nlohmann::json item(const fs::path& rel) {
        return nlohmann::json::parse(read_file(dir_ / "out" / rel / "item.json"));
    }
    std::vector<nlohmann::json> manifest() {
        return read_jsonl(dir_ / "out" / "hierarchy.manifest.jsonl");
    }
};

TEST_F(Mail, MessagesAndTheirAttachments) {
    for (const char* name : {"with-attachment.msg", "headers.msg", "qwerty_1.msg"}) {
        fs::copy_file(kCorpus / "msg" / name, dir_ / "in" / name);
    }
    RunOutput r = run_corvel({"in", "out"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n  document: 1\n  email: 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("attachment_tasks=1 "), std::string::npos);

    auto mail = item("with-attachment/item_0001");
    EXPECT_EQ(mail["metadata"]["item_type"], "email");
    EXPECT_EQ(mail["metadata"]["headers"]["subject"], "Test");
    EXPECT_EQ(mail["metadata"]["headers"]["from"], "sender@sender.com");
    ASSERT_EQ(mail["attachments"].size(), 1u);
    const std::string saved = mail["attachments"][0]["path"];
    EXPECT_TRUE(fs::exists(dir_ / "out" / "with-attachment" / "item_0001" / saved));

    auto headers = item("headers/item_0001");
    EXPECT_EQ(headers["metadata"]["headers"]["from"], "from@domain.com");
    EXPECT_FALSE(headers["content"].get<std::string>().empty());

    // The attachment became a work item two levels below the message file.
    bool child = false;
    for (const auto& line : manifest()) {
        if (line["relationship_type"] == "email_attachment") {
            child = true;
            EXPECT_EQ(line["depth"], 2);
            EXPECT_EQ(line["kind"], "source_doc");
        }
    }
    EXPECT_TRUE(child);
}

// Embedded messages are items of their own below their message, parsed
// from the .msg file saved for them; bodies are text, never markup.
TEST_F(Mail, EmbeddedMessagesBecomeItems) {
    for (const char* name : {"with-embedded-msg.msg", "message3.msg", "test-meeting.msg"}) {
        fs::copy_file(kCorpus / "msg" / name, dir_ / "in" / name);
    }
    RunOutput r = run_corvel({"in", "out"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;

    auto outer = item("with-embedded-msg/item_0001");
    EXPECT_EQ(outer["metadata"]["headers"]["date"], "2017-02-13T09:19:16.679734500+00:00");
    ASSERT_EQ(outer["attachments"].size(), 1u);
    EXPECT_EQ(outer["attachments"][0]["filename"], "Weekly report.msg");
    auto inner = item("with-embedded-msg/item_0001/attachments_extracted/Weekly report/item_0001");
    EXPECT_EQ(inner["metadata"]["item_type"], "email");
    EXPECT_EQ(inner["metadata"]["headers"]["subject"], "creating an outlook message file");
    EXPECT_EQ(inner["content"], "This message is created by Aspose.Email");

    // An HTML-in-RTF body holding only a non-breaking space gives no text,
    // and no markup.
    auto blank = item("message3/item_0001");
    EXPECT_EQ(blank["content"], "");
    EXPECT_EQ(blank["metadata"]["headers"]["from"], "sender@sender.com");

    auto meeting = item("test-meeting/item_0001");
    EXPECT_EQ(meeting["metadata"]["item_type"], "appointment");
    EXPECT_EQ(meeting["metadata"]["calendar"]["location"], "Online");

    int embedded = 0;
    for (const auto& line : manifest()) {
        if (line["relationship_type"] == "email_attachment" && line["kind"] == "source_msg") {
            ++embedded;
        }
    }
    EXPECT_EQ(embedded, 2);
}

TEST_F(Mail, BrokenMessageFailsItsFile) {
    std::ofstream(dir_ / "in" / "broken.msg") << "not a compound file";
    RunOutput r = run_corvel({"in", "out"}, dir_);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed: in/broken.msg => cfb open error: "), std::string::npos) << r.err;
}

TEST_F(Mail, MailboxesStreamEveryItem) {
    for (const char* name : {"Outlook_1.pst", "testPST.pst"}) {
        fs::copy_file(kCorpus / "pst" / name, dir_ / "in" / name);
    }
    RunOutput r = run_corvel(
        {"in", "out", "--runtime-stats", "--parallel", "2", "--max-recursion-depth", "1"}, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Runtime Stats: libpff_started=2 libpff_failed=0 pst_items=23\n"),
              std::string::npos)
        << r.out;
    // A depth of 1 reads the mailboxes' items and their attachments (one
    // container down); 20 of the emails are the mailboxes' own. Contacts
    // and free/busy data are named as what they are.
    EXPECT_NE(r.out.find("\n  appointment: 1\n  contact: 1\n  document: 30\n  email: 24\n"
                         "  free_busy: 1\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("attachment_tasks=34 zip_child_tasks=0 skipped_depth=0 "),
              std::string::npos)
        << r.out;

    // Folder paths become folders; the subject's prefix marker is gone.
    auto meeting = item("Outlook_1/Top of Personal Folders/Calendar/item_0003");
    EXPECT_EQ(meeting["metadata"]["headers"]["subject"], "Weekly meeting");
    EXPECT_EQ(meeting["metadata"]["item_type"], "appointment");
    EXPECT_TRUE(meeting["metadata"].contains("calendar"));
    EXPECT_EQ(meeting["source"]["folder_path"], "Top of Personal Folders/Calendar");

    // Every item has a manifest line under its mailbox, with ordinals running
    // across batches; the attachments' items are two levels further down.
    int items = 0;
    int attachment_items = 0;
    for (const auto& line : manifest()) {
        if (line["kind"] == "item") {
            if (line["depth"] == 1) {
                ++items;
            } else {
                EXPECT_EQ(line["depth"], 3);
                ++attachment_items;
            }
        }
    }
    EXPECT_EQ(items, 23);
    EXPECT_EQ(attachment_items, 34);
}

TEST_F(Mail, DamagedMailboxFailsAndTheRunGoesOn) {
    const std::string bytes = read_file(kCorpus / "pst" / "testPST.pst");
    std::ofstream(dir_ / "in" / "cut.pst", std::ios::binary) << bytes.substr(0, bytes.size() / 3);
    std::ofstream(dir_ / "in" / "fake.pst") << "not a mailbox";
    RunOutput r = run_corvel({"in", "out", "--runtime-stats"}, dir_);
    // A mailbox that cannot be opened is a failed file, not an empty one.
    EXPECT_EQ(r.status, 1) << r.err;
    for (const char* name : {"fake.pst", "cut.pst"}) {
        EXPECT_NE(r.err.find(std::string("Failed: in/") + name + " => libpff_file_open failed"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(read_file(dir_ / "out" / "hierarchy.manifest.jsonl")
                      .find(std::string("\"kind\":\"source_pst\",\"name\":\"") + name + "\""),
                  std::string::npos);
    }
    EXPECT_NE(r.out.find("libpff_started=2 "), std::string::npos);
}

}  // namespace
}  // namespace corvel::e2e
