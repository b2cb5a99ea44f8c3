// Damaged and unreadable files through the binary: each ends in exactly one
// state, said in the manifest, on standard error and in exceptions.jsonl,
// and a run with a failed file does not end as a success.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cfb_writer.h"
#include "run_binary.h"
#include "scratch_tree.h"
#include "zip_writer.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;

std::string fixture_bytes(const std::string& rel) {
    return read_file(fs::path(CORVEL_SOURCE_DIR) / "tests" / "fixtures" / rel);
}

std::string cut(const std::string& bytes, std::size_t keep) {
    return bytes.substr(0, std::min(keep, bytes.size()));
}

class Damaged : public ScratchTree {
protected:
    Damaged() : ScratchTree("damaged") {}

    // A small message: subject and body in their property streams.
    std::string message_bytes() {
        testing::CfbWriter w;
        w.add_stream("__properties_version1.0", testing::property_stream(32, {}));
        w.add_stream(testing::prop("001A", "001F"), testing::utf16le("IPM.Note"));
        w.add_stream(testing::prop("0037", "001F"), testing::utf16le("Quarterly figures"));
        w.add_stream(testing::prop("1000", "001F"), testing::utf16le(std::string(3000, 'x')));
        const auto bytes = w.build();
        return std::string(bytes.begin(), bytes.end());
    }

    // A mailbox that cannot be opened: the corpus mailbox cut short where
    // the samples are present, else the first bytes of one.
    std::string truncated_mailbox() {
        const fs::path sample = fs::path(CORVEL_SHARED_DIR) / "corpus" / "pst" / "Outlook_1.pst";
        if (fs::exists(sample)) return cut(read_file(sample), 8192);
        return "!BDN" + std::string(508, '\0');
    }
};

struct Expected {
    std::string file;    // below in/
    std::string status;  // the manifest line's status
    bool failed;         // a "Failed:" line and the run's status 1
    std::string reason;  // the start of its first exceptions.jsonl reason
};

TEST_F(Damaged, EachKindEndsInItsState) {
    const std::string docx = fixture_bytes("office/office_text.docx");
    const std::string xlsx = fixture_bytes("office/office_sheets.xlsx");
    const std::string pdf = fixture_bytes("ocr/text.pdf");
    put("in/box.pst", truncated_mailbox());
    put("in/box.ost", truncated_mailbox());
    put("in/cut.msg", cut(message_bytes(), 1536));
    put("in/renamed.msg", fixture_bytes("office/office_text.doc"));
    put("in/cut.docx", cut(docx, docx.size() / 2));
    put("in/cut.xlsx", cut(xlsx, xlsx.size() / 2));
    put("in/cut.pdf", cut(pdf, pdf.size() / 2));
    testing::write_zip(dir_ / "whole.zip",
                       {{"a.txt", std::string(4000, 'a')}, {"b.txt", std::string(4000, 'b')}});
    put("in/cut.zip", cut(read_file(dir_ / "whole.zip"), 40));
    put("in/cut.7z", std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + std::string(40, '\x11'));
    put("in/bad.mbox", "From a@example.com Mon Jan  1 00:00:00 2024\nSubject: one\n\nfirst\n");
    ASSERT_EQ(std::system(("cd '" + (dir_ / "in").string() +
                           "' && echo secret > s.txt && zip -q -P pw locked.zip s.txt && rm s.txt")
                              .c_str()),
              0);

    const std::vector<Expected> expected = {
        {"box.pst", "failed", true, "corrupt: libpff_file_"},
        {"box.ost", "failed", true, "corrupt: libpff_file_"},
        {"cut.msg", "failed", true, "corrupt: "},
        {"renamed.msg", "failed", true, "corrupt: not an Outlook message"},
        {"cut.docx", "partial", false, "corrupt: docx zip error: "},
        {"cut.xlsx", "partial", false, "corrupt: "},
        {"cut.pdf", "partial", false, "corrupt: pdf extract error: "},
        {"cut.zip", "failed", true, "corrupt: "},
        {"cut.7z", "failed", true, "corrupt: "},
        {"locked.zip", "failed", true, "encrypted: "},
    };

    RunOutput r = run_corvel({"in", "out"}, dir_);
    EXPECT_EQ(r.status, 1) << r.err;

    std::map<std::string, nlohmann::json> manifest;
    for (const auto& line : read_jsonl(dir_ / "out" / "hierarchy.manifest.jsonl")) {
        if (line["depth"] == 0) manifest[line["source_path"].get<std::string>()] = line;
    }
    std::map<std::string, nlohmann::json> exceptions;
    for (const auto& line : read_jsonl(dir_ / "out" / "exceptions.jsonl")) {
        exceptions.emplace(line["source_path"].get<std::string>(), line);
    }
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.file);
        ASSERT_EQ(manifest.count(e.file), 1u) << read_file(dir_ / "out/hierarchy.manifest.jsonl");
        EXPECT_EQ(manifest[e.file]["status"], e.status);
        const bool said = r.err.find("Failed: " + e.file + " => ") != std::string::npos ||
                          r.err.find("Failed: in/" + e.file + " => ") != std::string::npos;
        EXPECT_EQ(said, e.failed) << r.err;
        ASSERT_EQ(exceptions.count(e.file), 1u) << read_file(dir_ / "out/exceptions.jsonl");
        const std::string reason = exceptions[e.file]["reasons"][0];
        EXPECT_TRUE(reason.starts_with(e.reason)) << reason;
    }
    // The mailbox whose one message was read is parsed and not reported.
    EXPECT_EQ(manifest["bad.mbox"]["status"], "parsed");
    EXPECT_EQ(exceptions.count("bad.mbox"), 0u);
}

// Files the run does not read, and a directory it cannot list, are listed
// with the reason: nothing of the tree is left out in silence.
TEST_F(Damaged, FilesNotReadAreListedWithTheirReason) {
    put("in/a.txt", "read me\n");
    put("in/b.bin", "no reader for this\n");
    put("in/skip/c.txt", "left out\n");
    put("in/locked/d.txt", "cannot be listed\n");
    fs::permissions(dir_ / "in" / "locked", fs::perms::none);
    const std::string command =
        unprivileged_in(dir_) + std::string(CORVEL_BIN) + " in out --exclude skip >stdout 2>stderr";
    const int status = std::system(command.c_str());
    fs::permissions(dir_ / "in" / "locked", fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    const std::string err = read_file(dir_ / "stderr");
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    const std::string out = read_file(dir_ / "stdout");
    EXPECT_NE(out.find("Files: 1 read, 1 failed, 2 skipped"), std::string::npos) << out;

    struct Listed {
        std::string path, kind, status, reason;
    };
    const std::vector<Listed> listed = {
        {"a.txt", "source_txt", "parsed", ""},
        {"b.bin", "source_bin", "skipped", "unsupported: no reader for .bin files"},
        {"skip/c.txt", "source_txt", "skipped", "pattern: left out by --exclude"},
        {"locked", "directory", "failed", "io: the directory cannot be read: Permission denied"},
    };
    std::map<std::string, nlohmann::json> manifest, exceptions;
    for (const auto& line : read_jsonl(dir_ / "out" / "hierarchy.manifest.jsonl")) {
        if (line["depth"] == 0) manifest[line["source_path"].get<std::string>()] = line;
    }
    for (const auto& line : read_jsonl(dir_ / "out" / "exceptions.jsonl")) {
        exceptions[line["source_path"].get<std::string>()] = line;
    }
    for (const Listed& l : listed) {
        SCOPED_TRACE(l.path);
        ASSERT_EQ(manifest.count(l.path), 1u);
        EXPECT_EQ(manifest[l.path]["kind"], l.kind);
        EXPECT_EQ(manifest[l.path]["status"], l.status);
        if (l.reason.empty()) {
            EXPECT_EQ(exceptions.count(l.path), 0u);
        } else {
            ASSERT_EQ(exceptions.count(l.path), 1u);
            EXPECT_EQ(exceptions[l.path]["reasons"][0], l.reason);
        }
    }
}

// Every item.json below `out`, without what depends on the item's place in
// its mailbox (its ordinal, in folder names, and the lineage ids made from
// it): what a reader made of each message, to compare two runs by.
std::multiset<std::string> item_contents(const fs::path& out) {
    static const std::regex ordinal("item_[0-9]{4}");
    std::multiset<std::string> items;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (entry.path().filename() != "item.json") continue;
        nlohmann::json doc = nlohmann::json::parse(read_file(entry.path()));
        for (const char* key : {"lineage_id", "lineage_root_id", "lineage_path",
                                "container_parent_id", "family_id", "duplicate_of"}) {
            doc["metadata"].erase(key);
        }
        items.insert(std::regex_replace(doc.dump(), ordinal, "item_N"));
    }
    return items;
}

// A real mailbox with the property block of one message overwritten:
// libpff opens the file and every other message (pffexport reads them
// alike), but not that one. The mailbox is read in part, the lost message
// is named in the report, and every other item is what a clean read gives.
TEST_F(Damaged, AMessageLibpffCannotReadCostsThatMessageAlone) {
    const fs::path sample = kCorpus / "pst" / "Outlook_1.pst";
    if (!fs::exists(sample)) GTEST_SKIP() << "corpus not available";
    // The clean copy under the same relative path: messages without an
    // identifier get one made from it.
    put("whole/in/Outlook_1.pst", read_file(sample));
    const std::string script =
        (fs::path(CORVEL_SOURCE_DIR) / "tests" / "fixtures" / "damage_pst_message.py").string();
    ASSERT_EQ(std::system(("python3 '" + script + "' '" + sample.string() + "' '" +
                           (dir_ / "in" / "Outlook_1.pst").string() + "' --nth 2 >/dev/null")
                              .c_str()),
              0);

    // libpff's own export tool agrees: it reads every message but one.
    if (std::system("command -v pffexport >/dev/null 2>&1") == 0) {
        auto exported_messages = [&](const fs::path& mailbox, const std::string& target) {
            const std::string command = "cd '" + dir_.string() + "' && pffexport -q -t " + target +
                                        " '" + mailbox.string() + "' >/dev/null 2>&1";
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
            std::size_t messages = 0;
            for (const auto& entry :
                 fs::recursive_directory_iterator(dir_ / (target + ".export"))) {
                if (entry.is_directory() && entry.path().filename().string().starts_with("Message"))
                    ++messages;
            }
            return messages;
        };
        EXPECT_EQ(exported_messages(dir_ / "in" / "Outlook_1.pst", "damaged") + 1,
                  exported_messages(sample, "whole_export"));
    }
    RunOutput clean = run_corvel({"in", "out"}, dir_ / "whole");
    ASSERT_EQ(clean.status, 0) << clean.err;
    RunOutput r = run_corvel({"in", "out"}, dir_);
    // Read in part is not failed.
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string lost =
        "message 2 of folder \"Top of Personal Folders/Inbox\" could not be read";
    EXPECT_NE(r.err.find("in/Outlook_1.pst: " + lost + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Failed: "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Files: 23 read (1 in part), 0 failed"), std::string::npos) << r.out;

    const auto manifest = read_jsonl(dir_ / "out" / "hierarchy.manifest.jsonl");
    ASSERT_FALSE(manifest.empty());
    for (const auto& line : manifest) {
        EXPECT_EQ(line["status"], line["depth"] == 0 ? "partial" : "parsed") << line;
    }
    const auto report = read_jsonl(dir_ / "out" / "exceptions.jsonl");
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0]["source_path"], "Outlook_1.pst");
    EXPECT_EQ(report[0]["reasons"], nlohmann::json::array({"corrupt: " + lost}));

    // What is missing is that message (an HTML mail of twelve pictures) and
    // the items of its attachments; everything else is there, once.
    const std::multiset<std::string> whole = item_contents(dir_ / "whole" / "out");
    std::multiset<std::string> missing = whole;
    for (const std::string& item : item_contents(dir_ / "out")) {
        auto it = missing.find(item);
        ASSERT_NE(it, missing.end()) << "not in a clean read: " << item;
        missing.erase(it);
    }
    ASSERT_EQ(missing.size(), 13u);
    std::size_t messages = 0;
    for (const std::string& item : missing) {
        const nlohmann::json doc = nlohmann::json::parse(item);
        if (doc["metadata"]["item_type"] != "email") continue;
        ++messages;
        EXPECT_EQ(doc["source"]["folder_path"], "Top of Personal Folders/Inbox");
        EXPECT_EQ(doc["attachments"].size(), 12u);
    }
    EXPECT_EQ(messages, 1u);
}

}  // namespace
}  // namespace corvel::e2e
