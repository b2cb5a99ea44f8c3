// Text that used to be lost or garbled on its way through the binary: HTML,
// plain-text encodings and mail headers and parts, each a small file made
// by hand, each case a row.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/cfb.h"
#include "cfb_writer.h"
#include "run_binary.h"
#include "scratch_tree.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class TextFidelity : public ScratchTree {
protected:
    TextFidelity() : ScratchTree("text-fidelity") {}
    // Parses the item.json of the first item read from the input file whose name without its
    // extension is `stem`, under out/<stem>/item_0001; nlohmann::json::parse throws on text that
    // is not JSON, which fails the test.
    nlohmann::json item(const std::string& stem) {
        return nlohmann::json::parse(read_file(dir_ / "out" / stem / "item_0001" / "item.json"));
    }
};

// One input file and what its item must hold; `subject` stays empty for files that are not mail,
// and then neither header is checked.
struct Row {
    const char* name;  // file name below in/
    std::string bytes;
    std::string content;  // the item's whole content
    std::string subject = {};
    std::string from = {};
};

// Widens each byte to two, low byte first, with no byte-order mark, so "ab" becomes 'a',0,'b',0;
// only ASCII input gives valid UTF-16LE.
std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

TEST_F(TextFidelity, EachLossIsMended) {
    // "Склад в Москве" in windows-1251 and in UTF-8.
    const std::string cyrillic_1251 = "\xD1\xEA\xEB\xE0\xE4 \xE2 \xCC\xEE\xF1\xEA\xE2\xE5";
    const std::string cyrillic =
        "\xD0\xA1\xD0\xBA\xD0\xBB\xD0\xB0\xD0\xB4 \xD0\xB2 "
        "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB5";
    // "会議" in ISO-2022-JP and in UTF-8; the base64 of the former.
    const std::string kaigi_jis = "\x1B$B2q5D\x1B(B";
    const std::string kaigi = "\xE4\xBC\x9A\xE8\xAD\xB0";
    // Each row is one file; `bytes` is written as is, so the NULs and escape bytes in the rows
    // reach the binary unchanged.
    const std::vector<Row> rows = {
        {"entities.html", "<p>Caf&eacute; &euro;</p><p>&amp;lt;b&amp;gt;</p>",
         "Caf\xC3\xA9 \xE2\x82\xAC\n&lt;b&gt;"},
        {"blocks.html",
         "<html><head><title>hidden</title></head><body><h1>Title</h1><p>Spring "
         "newsletter</p><table><tr><td>Item</td><td>Qty</td></tr><tr><td>Crates</td><td>42</"
         "td></tr></table></body></html>",
         "Title\nSpring newsletter\nItem\tQty\nCrates\t42"},
        {"meta.html",
         "<html><head><meta charset=\"windows-1251\"></head><body>" + cyrillic_1251 +
             "</body></html>",
         cyrillic},
        {"utf16.txt", utf16le("no mark here"), "no mark here"},
        {"jis.txt", kaigi_jis, kaigi},
        {"cp1251.txt", cyrillic_1251, cyrillic},
        {"padded-words.eml",
         "From: a@example.com\nSubject: =?utf-8?B?UXVhcnRlcmx5IA==?= "
         "=?utf-8?B?cmVwb3J0IOKAkyBNw6Ryeg==?=\n\nbody\n",
         "body\n", "Quarterly report \xE2\x80\x93 M\xC3\xA4rz", "a@example.com"},
        {"jis-subject.eml",
         "From: a@example.com\nSubject: =?ISO-2022-JP?B?GyRCMnE1RBsoQg==?=\n\nx\n", "x\n", kaigi,
         "a@example.com"},
        {"footer.eml",
         "From: a@example.com\nSubject: list\nContent-Type: multipart/mixed; boundary=b\n\n"
         "--b\nContent-Type: text/plain\n\nFirst part.\n--b\nContent-Type: text/plain; "
         "charset=us-ascii\nContent-Disposition: inline\n\nList footer.\n--b--\n",
         "First part.\n\nList footer.", "list", "a@example.com"},
        {"alternative.eml",
         "From: a@example.com\nSubject: alt\nContent-Type: multipart/alternative; boundary=b\n\n"
         "--b\nContent-Type: text/plain\n\nPlain words.\n--b\nContent-Type: text/html\n\n"
         "<p>Plain words.</p>\n--b--\n",
         "Plain words.", "alt", "a@example.com"},
        {"meta-part.eml",
         "From: a@example.com\nSubject: html\nContent-Type: text/html\n\n<html><head><meta "
         "http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\"></head><body>" +
             cyrillic_1251 + "</body></html>\n",
         cyrillic, "html", "a@example.com"},
        {"nul.eml", "From: se\0nder@example.com\nSubject: before\0 after\n\nhead\0tail words\n"s,
         "head tail words\n", "before after", "sender@example.com"},
        {"utf16-part.eml",
         "From: a@example.com\nSubject: u16\nContent-Type: text/plain\n\n" +
             utf16le("sixteen bit body"),
         "sixteen bit body", "u16", "a@example.com"},
    };
    // Every file is written before the single run, so one run of the binary covers all rows.
    for (const Row& row : rows) put(fs::path("in") / row.name, row.bytes);
    RunOutput r = run_corvel({"in", "out"}, dir_);
    // A non-zero status stops the test here, with the binary's stderr in the message.
    ASSERT_EQ(r.status, 0) << r.err;
    for (const Row& row : rows) {
        // "padded-words.eml" gives "padded-words"; the rows' stems all differ, so each row finds
        // its own output folder.
        const std::string stem = fs::path(row.name).stem();
        const auto doc = item(stem);
        EXPECT_EQ(doc["content"], row.content) << row.name;
        // Only mail rows set a subject, and each of those also sets `from`.
        if (!row.subject.empty()) {
            EXPECT_EQ(doc["metadata"]["headers"]["subject"], row.subject) << row.name;
            EXPECT_EQ(doc["metadata"]["headers"]["from"], row.from) << row.name;
        }
    }
    // A guessed encoding is no exception; nothing here was read in part.
    EXPECT_FALSE(fs::exists(dir_ / "out" / "exceptions.jsonl") &&
                 !read_file(dir_ / "out" / "exceptions.jsonl").empty())
        << read_file(dir_ / "out" / "exceptions.jsonl");
}

// An "\1Ole10Native" stream packaging `data` as the file `name`.
std::string ole_package(std::string_view name, std::string_view data) {
    // Four bytes, low first: 19 becomes 13 00 00 00.
    auto le32 = [](std::uint32_t v) {
        std::string out;
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
        return out;
    };
    // The body opens with the bytes 02 00; the string constructor is given length 2 so the NUL is
    // kept.
    std::string body("\x02\0", 2);
    auto put32 = [&](std::uint32_t v) { body += le32(v); };
    // append returns the string, so push_back adds a NUL after the name; the next line does the
    // same for the path built from the name.
    body.append(name).push_back('\0');
    body.append("C:\\docs\\").append(name).push_back('\0');
    put32(0x00030000);
    put32(2);
    body.append("t").push_back('\0');
    // The data's length comes just before the data: "quinoa harvest plan" is 19 bytes.
    put32(static_cast<std::uint32_t>(data.size()));
    body.append(data);
    // The leading length counts the body only, not its own four bytes.
    return le32(static_cast<std::uint32_t>(body.size())) + body;
}

// Who sent and received a message by name, the name an attachment was sent
// under, the file inside an OLE package, and XML that is not well-formed.
TEST_F(TextFidelity, NamesPackagesAndMalformedXmlAreKept) {
    // Covers an encoded-word sender name, a quoted display name beside a bare address, group
    // syntax in Cc, and an attachment name in the percent-encoded filename* form.
    put("in/names.eml",
        "From: =?utf-8?Q?Zo=C3=AB_Sender?= <zoe@example.com>\n"
        "To: \"Ann Smith\" <ann@example.com>, bob@example.com\n"
        "Cc: Team: carl@example.com;\nSubject: names\n"
        "Content-Type: multipart/mixed; boundary=b\n\n"
        "--b\nContent-Type: text/plain\n\nSee attached.\n"
        "--b\nContent-Type: text/plain\nContent-Disposition: attachment; "
        "filename*=utf-8''inventaire%20%C3%A9t%C3%A9%3A%20v2%3F.txt\n\nstock\n--b--\n");
    // A .msg written as a compound file: two string properties of the message, then one attachment
    // storage holding the package.
    testing::CfbWriter msg;
    using testing::prop;
    msg.add_stream(prop("0037", "001F"), testing::utf16le("packaged"));
    msg.add_stream(prop("1000", "001F"), testing::utf16le("See the package."));
    const std::string att = "__attach_version1.0_#00000000/";
    // The single property row given to the attachment, read by the binary from the attachment's
    // properties stream.
    msg.add_stream(att + "__properties_version1.0",
                   testing::property_stream(8, {{0x3705, 0x0003, 6}}));
    const std::string package = ole_package("plan.txt", "quinoa harvest plan");
    // The package stream sits inside the attachment's object storage; its name starts with the
    // byte \001.
    msg.add_stream(att + prop("3701", "000D") + "/\001Ole10Native", std::string_view(package));
    msg.write(dir_ / "in" / "package.msg");
    // CDATA keeps a raw < and &&, &eacute; is an entity XML does not declare, and AT&T has a bare
    // ampersand.
    put("in/loose.xml",
        "<r><a><![CDATA[if a < b && c]]></a><b>Caf&eacute; AT&T</b><c>plain</c></r>");
    RunOutput r = run_corvel({"in", "out"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;

    // One run produced all three items, so each is read from its own folder by stem.
    const auto names = item("names");
    const auto& headers = names["metadata"]["headers"];
    EXPECT_EQ(headers["from"], "zoe@example.com");
    EXPECT_EQ(headers["from_name"], "Zo\u00eb Sender");
    EXPECT_EQ(headers["to"], nlohmann::json({"ann@example.com", "bob@example.com"}));
    // Names stay aligned with `to`: the bare address gets "" in the same position.
    EXPECT_EQ(headers["to_names"], nlohmann::json({"Ann Smith", ""}));
    EXPECT_EQ(headers["cc"], nlohmann::json({"carl@example.com"}));
    // The group label "Team" is not taken as Carl's name, so his entry is empty.
    EXPECT_EQ(headers["cc_names"], nlohmann::json({""}));
    ASSERT_EQ(names["attachments"].size(), 1u);
    const auto& attachment = names["attachments"][0];
    // The name written to disk has ':' and '?' replaced by '_', while original_filename keeps the
    // decoded name.
    EXPECT_EQ(attachment["filename"], "inventaire \u00e9t\u00e9_ v2_.txt");
    EXPECT_EQ(attachment["original_filename"], "inventaire \u00e9t\u00e9: v2?.txt");
    EXPECT_TRUE(fs::exists(dir_ / "out" / "names" / "item_0001" / "attachments" /
                           "inventaire \u00e9t\u00e9_ v2_.txt"));

    // The packaged file is the attachment, and its text an item of its own.
    const auto packaged = item("package");
    ASSERT_EQ(packaged["attachments"].size(), 1u);
    EXPECT_EQ(packaged["attachments"][0]["filename"], "plan.txt");
    // original_filename is absent when the packaged name needed no change.
    EXPECT_FALSE(packaged["attachments"][0].contains("original_filename"));
    // An attachment's own item sits under attachments_extracted/<attachment stem>/item_0001.
    const fs::path plan = dir_ / "out" / "package" / "item_0001" / "attachments_extracted" /
                          "plan" / "item_0001" / "item.json";
    // stderr is shown on failure, since that is where a failed read of the package would appear.
    ASSERT_TRUE(fs::exists(plan)) << r.err;
    EXPECT_EQ(nlohmann::json::parse(read_file(plan))["content"], "quinoa harvest plan");

    // Element texts are joined with newlines, and the entity is still decoded although the file is
    // reported.
    EXPECT_EQ(item("loose")["content"], "if a < b && c\nCaf\u00e9 AT&T\nplain");
    const std::string exceptions = read_file(dir_ / "out" / "exceptions.jsonl");
    // The malformed XML is noted in exceptions.jsonl with this exact text.
    EXPECT_NE(exceptions.find("xml not well-formed: 1 text node with an undeclared entity"),
              std::string::npos)
        << exceptions;
    // The mail's name and attachment handling must produce no exception line.
    EXPECT_EQ(exceptions.find("names.eml"), std::string::npos) << exceptions;
}

// OLE objects attached to a .msg, each read as the file it holds, or kept
// with a note the exceptions report shows under its own kind.
TEST_F(TextFidelity, OleObjectsAreReadAsTheFilesTheyHold) {
    using testing::prop;
    const std::string att = "__attach_version1.0_#00000000/";
    // Path prefix of the storage that holds the embedded object inside the attachment.
    const std::string object = att + prop("3701", "000D") + "/";
    // Builds in/<name>.msg with `name` as a string property and the same attachment row each time;
    // `fill` adds the object's streams, and item(name) later finds the output.
    auto message = [&](const char* name, auto&& fill) {
        testing::CfbWriter msg;
        msg.add_stream(prop("0037", "001F"), testing::utf16le(name));
        msg.add_stream(prop("1000", "001F"), testing::utf16le("See the object."));
        msg.add_stream(att + "__properties_version1.0",
                       testing::property_stream(8, {{0x3705, 0x0003, 6}}));
        fill(msg);
        msg.write(dir_ / "in" / (std::string(name) + ".msg"));
    };
    // A Word document embedded as an object: its storage holds the streams
    // of a .doc file.
    auto doc =
        CompoundFile::open(fs::path(CORVEL_SOURCE_DIR) / "tests/fixtures/office/office_text.doc");
    // The fixture must open as a compound file for the Word case to mean anything.
    ASSERT_TRUE(doc.ok());
    message("word", [&](testing::CfbWriter& msg) {
        // Copies every stream of the .doc under the object storage with its path unchanged;
        // entries that are not streams are skipped.
        for (const CfbEntry& entry : doc->entries()) {
            if (!entry.is_stream) continue;
            CfbStreamRead read = doc->read_stream(entry.path);
            // An ASSERT inside the lambda returns from the lambda only, but the failure is still
            // recorded.
            ASSERT_TRUE(read.ok()) << entry.path;
            msg.add_stream(object + entry.path, std::move(read.data));
        }
    });
    message("native", [&](testing::CfbWriter& msg) {
        // Four-byte length 5, then the five bytes "abcde": 9 bytes in all, of no known kind.
        msg.add_stream(object + "\001Ole10Native", std::string_view("\x05\0\0\0abcde", 9));
    });
    message("picture", [&](testing::CfbWriter& msg) {
        // Length 6, then data that starts with "BM", so it is kept as a .bmp with no note.
        msg.add_stream(object + "\001Ole10Native", std::string_view("\x06\0\0\0BMxxxx", 10));
    });
    message("nothing", [&](testing::CfbWriter& msg) {
        // 28 zero bytes, then a length of 11 and "Media Clip" with its NUL; 4 + 11 gives the 15
        // bytes appended.
        std::string comp_obj(28, '\0');
        comp_obj += std::string("\x0b\0\0\0Media Clip\0", 15);
        msg.add_stream(object + "\001CompObj", std::string_view(comp_obj));
    });
    RunOutput r = run_corvel({"in", "out"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string exceptions = read_file(dir_ / "out" / "exceptions.jsonl");
    // One expected outcome per message, matched against one shared exceptions report.
    struct Case {
        const char* message;
        const char* attachment;  // empty: none kept
        std::string reason;      // empty: none reported for the message
    } cases[] = {
        {"word", "ole-object.doc", ""},
        {"native", "ole-object.bin",
         "unsupported: attachment 1: OLE object (unknown kind) kept as its native data, "
         "ole-object.bin"},
        {"picture", "ole-object.bmp", ""},
        {"nothing", "",
         "unsupported: attachment 1: OLE object (Media Clip) holds no file; not kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto doc_json = item(c.message);
        // The report is searched as raw JSON text, so key order and the absence of spaces matter.
        const std::string line_of = "\"source_path\":\"" + std::string(c.message) + ".msg\"";
        // An empty C string means the message must keep no attachment.
        if (*c.attachment == '\0') {
            EXPECT_EQ(doc_json["attachments"].size(), 0u);
        } else {
            ASSERT_EQ(doc_json["attachments"].size(), 1u);
            EXPECT_EQ(doc_json["attachments"][0]["filename"], c.attachment);
        }
        if (c.reason.empty()) {
            EXPECT_EQ(exceptions.find(line_of), std::string::npos) << exceptions;
        } else {
            // The reasons array must hold exactly this one reason, right after the kind.
            EXPECT_NE(exceptions.find(line_of + ",\"kind\":\"source_msg\",\"reasons\":[\"" +
                                      c.reason + "\"]"),
                      std::string::npos)
                << exceptions;
        }
    }
    // The embedded document is read like any attached .doc.
    const fs::path inner = dir_ / "out" / "word" / "item_0001" / "attachments_extracted" /
                           "ole-object" / "item_0001" / "item.json";
    ASSERT_TRUE(fs::exists(inner)) << r.err;
    EXPECT_NE(nlohmann::json::parse(read_file(inner))["content"].get<std::string>().find(
                  "Closing paragraph with the word zeppelin."),
              std::string::npos);
}

// Maximal runs of letters and digits (any byte of a multi-byte character
// counts as a letter), as a multiset.
std::map<std::string, int> words_of(std::string_view text) {
    // "a b a" gives {a: 2, b: 1}; bytes of 0x80 and above join the word, so "Caf\xC3\xA9" stays
    // one word.
    std::map<std::string, int> out;
    std::string word;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || std::isalnum(u)) {
            word.push_back(c);
        } else if (!word.empty()) {
            ++out[word];
            word.clear();
        }
    }
    // A word that reaches the end of the text has no separator after it, so it is counted here.
    if (!word.empty()) ++out[word];
    return out;
}

// The share of the words in `of`, counted with repeats, that also appear in `in`, each capped at
// its count there: of={a:2,b:1} and in={a:1} give 1 of 3, about 0.33. An empty `of` gives 1.0.
double share_held(const std::map<std::string, int>& of, const std::map<std::string, int>& in) {
    int total = 0, held = 0;
    for (const auto& [word, count] : of) {
        total += count;
        const auto it = in.find(word);
        held += std::min(count, it == in.end() ? 0 : it->second);
    }
    return total == 0 ? 1.0 : static_cast<double>(held) / total;
}

// A long Outlook RTF body (HTML encapsulated in \htmltag groups, RTF-only
// runs in \htmlrtf, a group per paragraph and cell, a table) against
// LibreOffice's reading of the same file.
TEST_F(TextFidelity, LongOutlookRtfReadsLikeLibreOffice) {
    const fs::path fixtures = fs::path(CORVEL_SOURCE_DIR) / "tests/fixtures/mail";
    // The fixture is copied into in/ so the run reads it as newsletter.rtf.
    fs::copy_file(fixtures / "outlook_newsletter.rtf", dir_ / "in/newsletter.rtf");
    // Cells of a table inside a cell are words of their own.
    put("in/nested.rtf",
        R"({\rtf1 \trowd\cellx4000\cellx8000\pard\intbl Left\cell\pard\intbl\itap2 Inner)"
        R"( one\nestcell Inner two\nestcell{\*\nesttableprops\trowd\cellx2000\nestrow}\itap1)"
        R"( \cell\row})");
    RunOutput r = run_corvel({"in", "out"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto ours = words_of(item("newsletter")["content"].get<std::string>());
    const auto reference = words_of(read_file(fixtures / "outlook_newsletter.libreoffice.txt"));
    // Share of LibreOffice's words that our output also has.
    EXPECT_GE(share_held(reference, ours), 0.97);  // recall
    // Share of our words that LibreOffice's output also has.
    EXPECT_GE(share_held(ours, reference), 0.95);  // precision
    // Nested cells come out as words separated by spaces, with no tabs or newlines between them.
    EXPECT_EQ(item("nested")["content"], "Left Inner one Inner two");
}

// A mailbox body too large to read is left out with a note: the item is
// read in part and says why, in the manifest and the exceptions report.
// Test builds lower the limit, so a small mailbox shows it.
TEST_F(TextFidelity, MailboxBodiesOverTheLimitAreNoted) {
    // The mailbox comes from the corpus, which may be absent; the test is then skipped.
    if (!fs::exists(kCorpus / "pst" / "testPST.pst")) GTEST_SKIP() << "corpus not available";
    fs::copy_file(kCorpus / "pst" / "testPST.pst", dir_ / "in" / "mail.pst");
    struct Case {
        const char* limit;                 // CORVEL_TEST_PST_BODY_LIMIT; empty: the real one
        std::size_t partial;               // items read in part
        std::vector<std::string> reasons;  // each in exceptions.jsonl
    } cases[] = {
        {"", 0, {}},
        {"16",
         6,
         {"limit: plain-text body of 2108 bytes left out (over 16 bytes)",
          "limit: HTML body of 10762 bytes left out (over 16 bytes)",
          "limit: plain-text body of 218 bytes left out (over 16 bytes)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        // "out" and "out16" keep the two runs' outputs apart.
        const std::string out = std::string("out") + c.limit;
        RunOutput r = run_corvel({"in", out}, dir_, {{"CORVEL_TEST_PST_BODY_LIMIT", c.limit}});
        ASSERT_EQ(r.status, 0) << r.err;
        std::size_t items = 0, partial = 0;
        // Counts manifest records whose kind is "item", and those among them whose status is
        // "partial".
        std::istringstream manifest(read_file(dir_ / out / "hierarchy.manifest.jsonl"));
        for (std::string line; std::getline(manifest, line);) {
            const auto record = nlohmann::json::parse(line);
            if (record["kind"] != "item") continue;
            ++items;
            if (record["status"] == "partial") ++partial;
        }
        // The mailbox gives 6 items whatever the limit; only their status changes.
        EXPECT_EQ(items, 6u);
        EXPECT_EQ(partial, c.partial);
        const fs::path report = dir_ / out / "exceptions.jsonl";
        // A missing report counts as empty.
        const std::string exceptions = fs::exists(report) ? read_file(report) : "";
        for (const std::string& reason : c.reasons) {
            // Each reason is matched as a whole JSON string, quotes included.
            EXPECT_NE(exceptions.find("\"" + reason + "\""), std::string::npos) << exceptions;
        }
        if (c.reasons.empty()) {
            // Under the real limit nothing at all is reported.
            EXPECT_EQ(exceptions, "");
        }
    }
}

TEST_F(TextFidelity, DeepMarkupIsReadInBoundedTimeWithANote) {
    std::string html;
    // 200,000 unclosed divs, 1,000,000 bytes of tags, before any text.
    for (int i = 0; i < 200000; ++i) html += "<div>";
    html += "bottom words";
    put("in/deep.html", html);
    RunOutput r = run_corvel({"in", "out"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    // The text at the bottom is still read, despite the depth.
    EXPECT_EQ(item("deep")["content"], "bottom words");
    const std::string exceptions = read_file(dir_ / "out" / "exceptions.jsonl");
    // The depth is noted in the report while the run still exits with status 0.
    EXPECT_NE(exceptions.find("html nested too deeply"), std::string::npos) << exceptions;
}

}  // namespace
}  // namespace corvel::e2e
