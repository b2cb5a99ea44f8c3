// Duplicates through the binary, over trees made from the shared corpus:
// copies of a message get one master and the others point at it, the
// same in every run, at any --parallel, and across shards; a mailbox
// message saved as .msg and written out as .eml shares its key, a reply
// does not. Skipped when the corpus is not there.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base64_text.h"
#include "mail/msg_writer.h"
#include "run_binary.h"
#include "scratch_tree.h"
#include "zip_writer.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_zip;

class Duplicates : public ScratchTree {
protected:
    Duplicates() : ScratchTree("duplicates") {}
    void SetUp() override {
        if (!fs::is_directory(kCorpus)) GTEST_SKIP() << "corpus not available";
        ScratchTree::SetUp();
    }
};

// Every item.json below `out`, by path relative to it.
std::map<std::string, nlohmann::json> items(const fs::path& out) {
    std::map<std::string, nlohmann::json> found;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (e.path().filename() == "item.json") {
            found[e.path().lexically_relative(out).string()] =
                nlohmann::json::parse(read_file(e.path()));
        }
    }
    return found;
}

std::map<std::string, std::string> item_json_files(const fs::path& out) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (e.path().filename() == "item.json")
            files[e.path().lexically_relative(out).string()] = read_file(e.path());
    }
    return files;
}

// Manifest item lines: id -> dedupe key.
std::map<std::string, std::string> manifest_keys(const fs::path& out) {
    std::map<std::string, std::string> keys;
    for (const nlohmann::json& line : read_jsonl(out / "hierarchy.manifest.jsonl")) {
        if (line["kind"] == "item") keys[line["id"]] = line["dedupe_key"];
    }
    return keys;
}

TEST_F(Duplicates, CopiesOfAMessageOneMasterEverywhereTheSame) {
    const fs::path msg = kCorpus / "msg" / "with-attachment.msg";
    for (const char* folder : {"a", "b", "c"}) {
        fs::create_directories(dir_ / "in" / folder);
        fs::copy_file(msg, dir_ / "in" / folder / "note.msg");
    }
    write_zip(dir_ / "in" / "mailed.zip", {{"saved/note.msg", read_bytes(msg)}});

    RunOutput r = run_corvel({"in", "out", "--parallel", "4", "--export-rag-jsonl"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    // The message and its attached document, each found four times.
    EXPECT_NE(r.out.find("Duplicates: 6 items of 2 keys"), std::string::npos) << r.out;

    std::vector<nlohmann::json> emails;
    for (auto& [path, doc] : items(dir_ / "out")) {
        if (doc["metadata"]["item_type"] == "email") emails.push_back(doc);
    }
    ASSERT_EQ(emails.size(), 4u);
    std::string master;
    for (const auto& doc : emails) {
        const auto& m = doc["metadata"];
        EXPECT_EQ(m["dedupe_key"], emails[0]["metadata"]["dedupe_key"]);
        EXPECT_EQ(m["family_id"], m["lineage_id"]);
        if (master.empty() || m["lineage_id"].get<std::string>() < master) master = m["lineage_id"];
    }
    int marked = 0;
    for (const auto& doc : emails) {
        const auto& m = doc["metadata"];
        if (m["lineage_id"] == master) {
            EXPECT_FALSE(m.contains("duplicate_of"));
        } else {
            EXPECT_EQ(m["duplicate_of"], master);
            ++marked;
            // Still written whole, with its own place.
            EXPECT_FALSE(doc["attachments"].empty());
        }
    }
    EXPECT_EQ(marked, 3);

    // Another run, one worker: the same files, byte for byte.
    ASSERT_EQ(run_corvel({"in", "out1", "--parallel", "1"}, dir_).status, 0);
    EXPECT_EQ(item_json_files(dir_ / "out1"), item_json_files(dir_ / "out"));

    // Three shards: the same keys, and the smallest id of each key is the
    // master the whole run chose.
    std::map<std::string, std::string> sharded;
    for (const char* shard : {"1/3", "2/3", "3/3"}) {
        const std::string out = std::string("shard") + shard[0];
        ASSERT_LT(run_corvel({"in", out, "--shard", shard}, dir_).status, 2);
        for (auto& [id, key] : manifest_keys(dir_ / out)) sharded[id] = key;
    }
    EXPECT_EQ(sharded, manifest_keys(dir_ / "out"));

    // --dedupe: the duplicates keep a small item.json, no files, no chunks.
    ASSERT_EQ(run_corvel({"in", "small", "--dedupe", "--export-rag-jsonl"}, dir_).status, 0);
    std::set<std::string> duplicate_ids;
    for (auto& [path, doc] : items(dir_ / "small")) {
        const auto& m = doc["metadata"];
        if (!m.contains("duplicate_of")) continue;
        duplicate_ids.insert(m["lineage_id"]);
        EXPECT_EQ(doc["content"], "");
        EXPECT_TRUE(doc["attachments"].empty());
        EXPECT_FALSE(fs::exists((dir_ / "small" / path).parent_path() / "attachments"));
    }
    EXPECT_EQ(duplicate_ids.size(), 6u);
    std::size_t chunks = 0;
    for (const nlohmann::json& line : read_jsonl(dir_ / "small" / "exports" / "chunks.rag.jsonl")) {
        ++chunks;
        EXPECT_EQ(duplicate_ids.count(line["metadata"]["lineage_id"]), 0u);
    }
    EXPECT_GT(chunks, 0u);
    EXPECT_EQ(manifest_keys(dir_ / "small"), manifest_keys(dir_ / "out"));
}

// "2011-06-21T23:47:01.046875+00:00" as FILETIME and as an RFC 2822 date.
std::uint64_t filetime(int y, int mo, int d, int h, int mi, int s) {
    using namespace std::chrono;
    const sys_seconds t =
        sys_days(year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}) +
        hours(h) + minutes(mi) + seconds(s);
    return static_cast<std::uint64_t>(t.time_since_epoch().count() + 11644473600LL) * 10000000ULL;
}

// An attachment is keyed by its bytes, hashed while the message held them:
// the same key as the same file found on disk, whichever bytes they are.
class AttachmentKeys : public ScratchTree {
protected:
    AttachmentKeys() : ScratchTree("attachment-keys") {}
};

TEST_F(AttachmentKeys, AnAttachedDocumentIsKeyedAsTheSameFileOnDisk) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"notes.txt", "Copper wire shipment, second lot\r\nDue Friday.\r\n"},
        {"report.html", "<html><body><p>Quarterly <b>figures</b></p></body></html>"},
        {"prices.csv", "Artikel;Preis\r\nK\xc3\xa4se;4,50 \xe2\x82\xac\r\n"},
    };
    std::string parts;
    for (const Case& c : cases) {
        put(fs::path("in") / "files" / c.name, c.bytes);
        parts += std::string("--b\r\nContent-Type: application/octet-stream\r\n") +
                 "Content-Disposition: attachment; filename=" + c.name +
                 "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + testing::base64(c.bytes, true) +
                 "\r\n";
    }
    put("in/mail.eml",
        "From: a@example.com\r\nTo: b@example.com\r\nSubject: files\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nThe files.\r\n" +
            parts + "--b--\r\n");
    RunOutput r = run_corvel({"in", "out"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::vector<std::string>> keys;  // by file name
    for (auto& [path, doc] : items(dir_ / "out")) {
        const std::string source = doc["source"]["file_path"];
        keys[fs::path(source).filename().string()].push_back(doc["metadata"]["dedupe_key"]);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Once attached, once on disk, both the hash of the bytes.
        EXPECT_EQ(keys[c.name], std::vector<std::string>(2, sha256_hex(c.bytes)));
    }
}

TEST_F(Duplicates, MailboxMessageSavedAsMsgAndEmlSharesItsKey) {
    fs::copy_file(kCorpus / "pst" / "Outlook_1.pst", dir_ / "in" / "box.pst");
    RunOutput first = run_corvel({"in", "pst"}, dir_);
    ASSERT_EQ(first.status, 0) << first.err;
    nlohmann::json message;
    for (auto& [path, doc] : items(dir_ / "pst")) {
        if (doc["metadata"]["headers"]["subject"] == "message 2" &&
            doc["metadata"]["relationship_type"] == "derived_item" &&
            doc["metadata"]["depth"] == 1) {
            message = doc;
        }
    }
    ASSERT_FALSE(message.is_null());
    const auto& h = message["metadata"]["headers"];
    ASSERT_EQ(h["date"].get<std::string>().substr(0, 19), "2011-06-21T23:47:01");
    const std::string body = message["content"];

    MsgFileContent saved;
    saved.subject = h["subject"];
    saved.sender_address = h["from"];
    saved.sender_name = "Saqib Razzaq";
    saved.body = body;
    saved.submit_time = filetime(2011, 6, 21, 23, 47, 1);
    for (const auto& to : h["to"]) saved.recipients.push_back({1, "Saqib", to});
    auto bytes = write_msg_file(saved);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    put("in/saved/message 2.msg", std::string(bytes->begin(), bytes->end()));

    auto eml = [&](const std::string& subject, const std::string& date, const std::string& text) {
        std::string lines = "From: Saqib Razzaq <" + h["from"].get<std::string>() +
                            ">\r\nTo: " + h["to"][0].get<std::string>() +
                            "\r\nSubject: " + subject + "\r\nDate: " + date +
                            "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8"
                            "\r\n\r\n";
        for (char c : text) {
            if (c != '\r') lines += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        return lines;
    };
    put("in/written/message 2.eml", eml("message 2", "Wed, 22 Jun 2011 04:47:01 +0500", body));
    put("in/written/reply.eml",
        eml("RE: message 2", "Wed, 22 Jun 2011 09:00:00 +0500", "Thanks, noted.\n\n> " + body));

    RunOutput r = run_corvel({"in", "out", "--parallel", "2"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string key = message["metadata"]["dedupe_key"];
    std::map<std::string, std::string> key_of;
    for (auto& [path, doc] : items(dir_ / "out")) {
        key_of[doc["source"]["file_path"].get<std::string>() + "|" +
               doc["metadata"]["headers"]["subject"].get<std::string>()] =
            doc["metadata"]["dedupe_key"];
    }
    EXPECT_EQ(key_of["saved/message 2.msg|message 2"], key);
    EXPECT_EQ(key_of["written/message 2.eml|message 2"], key);
    ASSERT_EQ(key_of.count("written/reply.eml|RE: message 2"), 1u);
    EXPECT_NE(key_of["written/reply.eml|RE: message 2"], key);
}

}  // namespace
}  // namespace corvel::e2e
