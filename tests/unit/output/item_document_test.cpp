/*
 * Checks how an ItemRecord becomes an ItemDocument and its item.json text, and how
 * write_item_files lays items and attachments out on disk. build_item_document picks the content,
 * digest, chunks, OCR flag and header names, and stamp_lineage adds lineage keys afterwards.
 * item_json writes fixed-order, two-space JSON that parse_item_json reads back byte for byte, and
 * item_json_with_duplicate_of splices a duplicate mark into existing text. Writing passes folder
 * and attachment names through sanitize_path_component, numbers clashing names, and reports each
 * failing step under its own error prefix.
 */
#include "output/item_document.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::scratch_dir;

// Expected digest when the content is empty, as in the case where body and markup are both empty.
constexpr const char* kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// Copies the string's bytes into the attachment data, so a test can use the name or any text as
// the content.
RawAttachment attachment(std::string name, std::string bytes) {
    return RawAttachment{std::move(name), std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

// Every regular file below `root`, as paths relative to it.
std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // generic_string gives forward slashes, so the expected paths can be written with '/'.
        if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), root).generic_string());
    }
    return out;
}

// Content is the body as given, outer spaces included, unless the body is blank; then the markup
// is used. ocr_applied comes only from an ocr_applied or ocr_cache_hit status note. Empty content
// gives no chunks, and then item.json has no "chunks" key.
TEST(ItemDocument, ContentDigestAndOcrFlag) {
    struct Case {
        const char* name;
        std::string body, body_html;
        std::vector<Note> notes;
        std::string content, md5;
        bool ocr_applied;
        bool has_chunks;
    } cases[] = {
        {"blank body falls back to markup",
         "   \n",
         "<p>Hi</p>",
         {},
         "<p>Hi</p>",
         "5b0bf857ebef12e7515b41e2e5b4a479",
         false,
         true},
        {"both empty", "", "", {status_note(NoteKind::ocr_empty)}, "", kEmptyMd5, false, false},
        {"body used untrimmed",
         " Hallo Welt\n\nZweiter Absatz ",
         "<p>x</p>",
         {status_note(NoteKind::ocr_cache_hit)},
         " Hallo Welt\n\nZweiter Absatz ",
         "",
         true,
         true},
        {"ocr_applied note",
         "text",
         "",
         {corrupt_note("reader warning"), status_note(NoteKind::ocr_applied)},
         "text",
         "",
         true,
         true},
        // The kind decides, never the words.
        {"a loss worded like the status",
         "text",
         "",
         {corrupt_note("ocr_applied"), corrupt_note("ocr_cache_hit")},
         "text",
         "",
         false,
         true},
    };
    for (const auto& c : cases) {
        ItemRecord record;
        record.item_type = "document";
        record.body = c.body;
        record.body_html = c.body_html;
        record.notes = c.notes;
        // No attachments are passed; the attachment list goes to build_item_document apart from
        // the record.
        ItemDocument doc = build_item_document(record, {});
        EXPECT_EQ(doc.content, c.content) << c.name;
        // Only two cases pin a digest; the rest check only its length of 32.
        if (!c.md5.empty()) {
            EXPECT_EQ(doc.metadata.document_md5, c.md5) << c.name;
        }
        EXPECT_EQ(doc.metadata.document_md5.size(), 32u) << c.name;
        EXPECT_EQ(doc.metadata.ocr_applied, c.ocr_applied) << c.name;
        EXPECT_EQ(!doc.metadata.chunks.empty(), c.has_chunks) << c.name;
        EXPECT_EQ(item_json(doc).find("\"chunks\"") != std::string::npos, c.has_chunks) << c.name;
    }
}

// Pins the whole layout: two-space indent, fixed key order, and non-ASCII kept as is. Quotes,
// tabs, backslashes and CRLF are escaped, empty lists are written as [], the calendar is present
// because one was set, and no newline follows the closing brace.
TEST(ItemDocument, ExactItemJsonBytes) {
    ItemRecord record;
    record.item_type = "meeting";
    record.from = "Jörg <j@example.org>";
    record.to = {"a@example.org", "b@example.org"};
    record.subject = "Plan \"Q3\"\tteam";
    record.date = "2024-05-01T10:00:00Z";
    record.message_id = "<m1@example.org>";
    // A meeting is chunked in reply mode: the "From:" line starts a second chunk and the CRLF
    // becomes a line feed in the chunks, while content keeps the CRLF.
    record.body = "Agenda\r\nFrom: x";
    record.file_path = "C:\\mail\\box.pst";
    record.folder_path = "Inbox";
    record.notes = {status_note(NoteKind::ocr_applied)};
    record.parent_id = "<p@example.org>";
    CalendarInfo cal;
    cal.start = "2024-05-02T09:00:00Z";
    cal.all_day = true;
    record.calendar = cal;
    ItemDocument doc =
        build_item_document(record, {AttachmentInfo{"a.txt", 3, "", "attachments/a.txt"}});

    // The digest is taken from the document itself; the test pins only the bytes around it.
    const std::string md5 = doc.metadata.document_md5;
    const std::string expected = R"({
  "content": "Agenda\r\nFrom: x",
  "metadata": {
    "item_type": "meeting",
    "headers": {
      "from": "Jörg <j@example.org>",
      "to": [
        "a@example.org",
        "b@example.org"
      ],
      "cc": [],
      "bcc": [],
      "subject": "Plan \"Q3\"\tteam",
      "date": "2024-05-01T10:00:00Z",
      "message_id": "<m1@example.org>",
      "in_reply_to": "",
      "references": []
    },
    "calendar": {
      "start": "2024-05-02T09:00:00Z",
      "end": "",
      "location": "",
      "organizer": "",
      "attendees": [],
      "recurrence": "",
      "timezone": "",
      "all_day": true,
      "busy_status": "",
      "categories": [],
      "meeting_url": ""
    },
    "chunks": [
      "Agenda",
      "From: x"
    ],
    "ocr_applied": true,
    "document_md5": ")" + md5 + R"("
  },
  "source": {
    "file_path": "C:\\mail\\box.pst",
    "folder_path": "Inbox"
  },
  "attachments": [
    {
      "filename": "a.txt",
      "size": 3,
      "content_type": "",
      "path": "attachments/a.txt"
    }
  ],
  "parent_id": "<p@example.org>",
  "thread_id": ""
})";
    EXPECT_EQ(item_json(doc), expected);
    // The same text through a general JSON library keeps the key order.
    EXPECT_EQ(nlohmann::ordered_json::parse(expected).dump(2), expected);
}

// stamp_lineage sets depth to the path length less one, and an empty or one-element path gives 0.
// Each call replaces the last, so the final path r, w, i is the one written. The lineage keys
// follow document_md5; chunks and calendar are absent because the body is empty and no calendar
// was set.
TEST(ItemDocument, StampedLineageKeysFollowInOrder) {
    ItemRecord record;
    record.item_type = "email";
    ItemDocument doc = build_item_document(record, {});
    struct Case {
        std::vector<std::string> path;
        std::uint32_t depth;
    } cases[] = {{{}, 0}, {{"r"}, 0}, {{"r", "w", "i"}, 2}};
    for (const auto& c : cases) {
        stamp_lineage(doc, "i", "r", c.path, "w", "derived_item");
        EXPECT_EQ(doc.metadata.depth, c.depth);
        EXPECT_EQ(doc.metadata.schema_version, 2u);
    }
    auto metadata = nlohmann::ordered_json::parse(item_json(doc))["metadata"];
    std::vector<std::string> keys;
    for (auto it = metadata.begin(); it != metadata.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> expected = {
        "item_type",  "headers",         "ocr_applied",  "document_md5",        "schema_version",
        "lineage_id", "lineage_root_id", "lineage_path", "container_parent_id", "relationship_type",
        "depth"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(metadata["lineage_path"], nlohmann::ordered_json::array({"r", "w", "i"}));
    EXPECT_EQ(metadata["depth"], 2);
}

// Each malformed sequence becomes one U+FFFD: the truncated "\xC3" and "\xE2\x82" give one each,
// while the overlong pair "\xC0\xAF" gives two. The repair reaches subject, content, recipients
// and attachment names.
TEST(ItemDocument, InvalidUtf8BecomesReplacementCharacter) {
    ItemRecord record;
    record.item_type = "email";
    record.subject = std::string("bad\xFF") + "end";
    record.body = std::string("caf\xC3") + " \xE2\x82";  // truncated sequences
    record.to = {std::string("\xC0\xAF")};
    ItemDocument doc = build_item_document(record, {AttachmentInfo{"x\xFE", 1, "", ""}});
    const std::string text = item_json(doc);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(text));  // the parser rejects invalid UTF-8
    EXPECT_EQ(parsed["metadata"]["headers"]["subject"], "bad\uFFFDend");
    EXPECT_EQ(parsed["content"], "caf\uFFFD \uFFFD");
    EXPECT_EQ(parsed["metadata"]["headers"]["to"][0], "\uFFFD\uFFFD");
    EXPECT_EQ(parsed["attachments"][0]["filename"], "x\uFFFD");
    // The digest is taken after repair: it equals that of a record whose body already holds the
    // replacement characters.
    EXPECT_EQ(doc.metadata.document_md5, build_item_document(
                                             [&] {
                                                 ItemRecord r;
                                                 r.body = "caf\uFFFD \uFFFD";
                                                 return r;
                                             }(),
                                             {})
                                             .metadata.document_md5);
}

// Duplicates are marked by reading item.json back: every field survives, so
// the file written again differs only in what was changed.
// Display names follow the nine header keys, one per address, only when the
// item names someone; the name an attachment was sent under follows its
// path when the file name differs.
TEST(ItemDocument, DisplayNamesAndNamesAsSent) {
    // Name keys come after references, one entry per address: to_names is padded with "" to two
    // entries, cc gets [""] and bcc, having no addresses, gets []. original_filename appears only
    // for an attachment given a non-empty one.
    ItemRecord r;
    r.from = "a@x";
    r.to = {"b@x", "c@x"};
    r.cc = {"d@x"};
    r.to_names = {"Bea"};  // shorter than the list: the rest have none
    ItemDocument doc = build_item_document(
        r, {AttachmentInfo{"plan_.txt", 1, "", "attachments/plan_.txt", "plan?.txt"},
            AttachmentInfo{"same.txt", 1, "", "attachments/same.txt", ""}});
    const auto parsed = nlohmann::ordered_json::parse(item_json(doc));
    const auto& h = parsed["metadata"]["headers"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : h.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"from", "to", "cc", "bcc", "subject", "date",
                                              "message_id", "in_reply_to", "references",
                                              "from_name", "to_names", "cc_names", "bcc_names"}));
    EXPECT_EQ(h["from_name"], "");
    EXPECT_EQ(h["to_names"], nlohmann::ordered_json({"Bea", ""}));
    EXPECT_EQ(h["cc_names"], nlohmann::ordered_json({""}));
    EXPECT_EQ(h["bcc_names"], nlohmann::ordered_json::array());
    EXPECT_EQ(parsed["attachments"][0]["original_filename"], "plan?.txt");
    EXPECT_FALSE(parsed["attachments"][1].contains("original_filename"));

    // Names that are all empty are no names: the headers stay as they were.
    r.to_names = {"", ""};
    const auto bare = nlohmann::json::parse(item_json(build_item_document(r, {})));
    EXPECT_FALSE(bare["metadata"]["headers"].contains("to_names"));
    EXPECT_FALSE(bare["metadata"]["headers"].contains("from_name"));

    // Without local output the name as sent is kept beside the safe one.
    ItemRecord sent;
    sent.raw_attachments.push_back({"r\u00e9sum\u00e9: v2.txt", {1}});
    sent.raw_attachments.push_back({"plain.txt", {1}});
    // Here the safe name has '_' in place of ':' and keeps the accented letters.
    const auto infos = attachment_infos_without_output(sent);
    EXPECT_EQ(infos[0].filename, "r\u00e9sum\u00e9_ v2.txt");
    EXPECT_EQ(infos[0].original_filename, "r\u00e9sum\u00e9: v2.txt");
    EXPECT_EQ(infos[1].original_filename, "");
}

// Reading item.json back and writing it again must give the same bytes with every optional part
// filled in: names, calendar, dedupe key, language, lineage and duplicate mark. The confidence
// 0.97 is written as 0.97.
TEST(ItemDocument, ItemJsonReadsBackWhole) {
    ItemRecord r;
    r.item_type = "meeting";
    r.from = "a@x";
    r.to = {"b@x", "c@x"};
    r.subject = "Plan \"Q3\"\u00e9";
    r.date = "2021-01-01T00:00:00Z";
    r.references = {"<1@x>"};
    r.to_names = {"", "C \u00c7"};
    r.body = "Line one\n\nLine two \u4e2d\u6587";
    r.folder_path = "Inbox/Sub";
    r.calendar = CalendarInfo{"s",   "e",    "room", "org",       {"p1"}, "weekly",
                              "UTC", "busy", {"c1"}, "https://m", true};
    r.dedupe_key = std::string(64, 'f');
    r.language = "en";
    r.language_confidence = 0.97;
    ItemDocument doc = build_item_document(
        r, {AttachmentInfo{"a_.txt", 3, "text/plain", "attachments/a_.txt", "a?.txt"}});
    stamp_lineage(doc, "i", "r", {"r", "i"}, "r", "derived_item", "i");
    doc.metadata.duplicate_of = "m";
    const std::string text = item_json(doc);
    EXPECT_NE(text.find("\"language_confidence\": 0.97,"), std::string::npos);
    auto back = parse_item_json(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(item_json(*back), text);

    doc.metadata.calendar.reset();
    // A whole-number confidence is written as 1, not 1.0, and still reads back to the same text.
    doc.metadata.language_confidence = 1.0;
    EXPECT_NE(item_json(doc).find("\"language_confidence\": 1,"), std::string::npos);
    EXPECT_EQ(item_json(parse_item_json(item_json(doc)).value()), item_json(doc));

    // Rejected: empty text, a non-object, content of the wrong type, a document with no metadata,
    // and a skeleton whose headers and source objects are empty.
    for (const char* bad : {"", "[]", "{\"content\": 1}", "{\"content\": \"x\"}",
                            "{\"content\":\"\",\"metadata\":{\"headers\":{}},\"source\":{},"
                            "\"attachments\":[]}"}) {
        EXPECT_FALSE(parse_item_json(bad).ok()) << bad;
    }
}

// Marking a duplicate puts the one field into the written text: the bytes
// are those of the document read back, marked and written whole.
TEST(ItemDocument, DuplicateMarkPutInPlaceMatchesAWholeRewrite) {
    // master is forty hex digits; a value that is not hex gets no patch, as the last check shows.
    const std::string master(40, 'a');
    auto document = [](bool language, bool stamped, const std::string& body) {
        ItemRecord r;
        r.item_type = "email";
        // The subject holds the key's own text, escaped inside the JSON, so the splice must find
        // the real dedupe_key and not these words.
        r.subject = "Re: \"dedupe_key\": \"x\"";
        r.body = body;
        r.dedupe_key = std::string(64, '0');
        if (language) {
            r.language = "de";
            r.language_confidence = 0.5;
        }
        ItemDocument doc = build_item_document(r, {});
        if (stamped) stamp_lineage(doc, "i", "r", {"r", "i"}, "r", "derived_item", "i");
        return doc;
    };
    struct Case {
        bool language, stamped;
        std::string body;
    } cases[] = {
        {true, true, "plain"},
        {false, false, "the key is last in its object"},
        {false, true, "\"dedupe_key\": \"" + std::string(64, '1') + "\" in the text"},
        {true, false, "\n    \"dedupe_key\": \"f\""},
    };
    // The cases vary what follows dedupe_key (language keys, lineage keys, both or nothing) and
    // use bodies that quote the key or a newline-indented copy of it.
    for (const Case& c : cases) {
        ItemDocument doc = document(c.language, c.stamped, c.body);
        const std::string text = item_json(doc);
        const std::optional<std::string> patched = item_json_with_duplicate_of(text, master);
        doc.metadata.duplicate_of = master;
        ASSERT_TRUE(patched.has_value()) << c.body;
        EXPECT_EQ(*patched, item_json(doc)) << c.body;
        // Marked already, or no key to place it after: the long way.
        EXPECT_FALSE(item_json_with_duplicate_of(*patched, master).has_value());
        // Marked with this master is told from the text alone; another
        // master, a prefix of it, or the field's name in the body is not.
        EXPECT_TRUE(item_json_marks_duplicate_of(*patched, master)) << c.body;
        EXPECT_FALSE(item_json_marks_duplicate_of(text, master)) << c.body;
        EXPECT_FALSE(item_json_marks_duplicate_of(*patched, std::string(40, 'e'))) << c.body;
        EXPECT_FALSE(item_json_marks_duplicate_of(*patched, master.substr(0, 39))) << c.body;
    }
    // A body quoting the whole marked field does not count as a mark.
    ItemDocument quoted = document(false, false, "\"duplicate_of\": \"" + master + "\"");
    EXPECT_FALSE(item_json_marks_duplicate_of(item_json(quoted), master));
    // Without a dedupe key there is nothing to place the mark after, so no patch is made.
    ItemDocument keyless = document(true, true, "x");
    keyless.metadata.dedupe_key.reset();
    EXPECT_FALSE(item_json_with_duplicate_of(item_json(keyless), master).has_value());
    EXPECT_FALSE(
        item_json_with_duplicate_of(item_json(document(true, true, "x")), "not hex").has_value());
}

// Each disallowed character becomes one '_'; here that covers '?', '/', '\\', ':', tab, U+200F and
// malformed bytes. Outer spaces are trimmed, and a blank result becomes "file".
TEST(SanitizePathComponent, MapsCharactersAndTrims) {
    const std::pair<std::string, std::string> cases[] = {
        {"Report v2_final-1.pdf", "Report v2_final-1.pdf"},
        {"Entwürfe", "Entwürfe"},
        {"Début du fichier de données Outlook", "Début du fichier de données Outlook"},
        {"???", "___"},
        {"a/b\\c:d\te", "a_b_c_d_e"},
        {"  padded  ", "padded"},
        {"", "file"},
        {"   ", "file"},
        {"日本", "日本"},                     // letters of every script stay
        {"a\u200Fb", "a_b"},                  // one '_' per character, not per byte
        {std::string("x\xFF\xFEy"), "x__y"},  // each malformed byte is one character
        {"..", ".."},                         // dots alone pass; the writer handles them
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_path_component(in), out) << in;
}

// Folder paths split on '/' and '\\'. Empty and blank components are dropped, each component is
// sanitized and the 130-letter one is cut to 100, and dot-only components get one '_' per dot. The
// ordinal is padded to four digits, and 12345 is kept whole. An item without attachments gets no
// attachments folder.
TEST(WriteItemFiles, FolderPathBecomesDirectories) {
    const fs::path sandbox = scratch_dir();
    const fs::path root = sandbox / "T";
    const std::string long_name(130, 'L');
    struct Case {
        std::string folder_path;
        std::uint64_t ordinal;
        fs::path item_dir;
    } cases[] = {
        {"Top of Personal Folders/Inbox\\Sub", 3,
         root / "Top of Personal Folders/Inbox/Sub/item_0003"},
        {"Posteingang/Entwürfe", 7, root / "Posteingang/Entwürfe/item_0007"},
        {"Début du fichier de données Outlook/Boîte de réception", 8,
         root / "Début du fichier de données Outlook/Boîte de réception/item_0008"},
        {"???"
         "/   /x",
         12345, root / "___/x/item_12345"},
        {"//a\\\\", 1, root / "a/item_0001"},
        {"   ", 2, root / "item_0002"},
        {long_name, 4, root / std::string(100, 'L') / "item_0004"},
        // Dot-only components would climb out of the output tree.
        {"../../..", 5, root / "__/__/__/item_0005"},
        {"./ . /..\\.", 6, root / "_/_/__/_/item_0006"},
    };
    for (const auto& c : cases) {
        ItemRecord record;
        record.item_type = "email";
        record.folder_path = c.folder_path;
        auto doc = write_item_files(root, record, c.ordinal);
        ASSERT_TRUE(doc.ok()) << doc.error();
        EXPECT_TRUE(fs::is_regular_file(c.item_dir / "item.json")) << c.folder_path;
        EXPECT_FALSE(fs::exists(c.item_dir / "attachments")) << c.folder_path;
        EXPECT_TRUE(doc->attachments.empty());
        EXPECT_EQ(doc->source.folder_path, c.folder_path);  // the document keeps the original
    }
    // Nothing was created beside the output root.
    EXPECT_EQ(std::distance(fs::directory_iterator(sandbox), fs::directory_iterator()), 1);
}

// The callback passed to write_item_files stamps the document before item.json is written. So the
// file carries the lineage keys and equals the returned document's text.
TEST(WriteItemFiles, ItemJsonCarriesTheLineageStamp) {
    const fs::path root = scratch_dir() / "out";
    ItemRecord record;
    record.item_type = "email";
    auto doc = write_item_files(root, record, 1, [](ItemDocument& d) {
        stamp_lineage(d, "child-id", "root-id", {"root-id", "child-id"}, "root-id", "root");
    });
    ASSERT_TRUE(doc.ok()) << doc.error();
    std::ifstream in(root / "item_0001" / "item.json");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, item_json(*doc));
    EXPECT_NE(text.find("\"lineage_id\": \"child-id\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"container_parent_id\": \"root-id\""), std::string::npos) << text;
}

// Clashing names get _1, _2 before the last extension, or at the end when there is none or the
// name starts with a dot: x.tar.gz becomes x.tar_1.gz and .profile becomes .profile_1. Blank names
// become file, ".." and "." become "__" and "_", and slashes inside a longer name become '_'. The
// 130-byte name is cut to 100 bytes and loses its extension.
TEST(WriteItemFiles, AttachmentNamesAndCollisions) {
    const fs::path sandbox = scratch_dir();
    const fs::path root = sandbox / "out";
    const std::string name130 = std::string(126, 'n') + ".txt";
    ItemRecord record;
    record.item_type = "email";
    record.subject = "mail";
    for (const char* n : {"a.txt", "a.txt", "a.txt", "README", "README", ".profile", ".profile",
                          "x.tar.gz", "x.tar.gz", "", "   ", "..", ".", "../../escape.txt", "a."}) {
        // The data equals the name, so the empty name gives an empty file.
        record.raw_attachments.push_back(attachment(n, n));
    }
    record.raw_attachments.push_back(attachment(name130, "long"));

    auto doc = write_item_files(root, record, 1);
    ASSERT_TRUE(doc.ok()) << doc.error();
    const std::vector<std::string> expected_names = {"a.txt",      "a_1.txt",
                                                     "a_2.txt",    "README",
                                                     "README_1",   ".profile",
                                                     ".profile_1", "x.tar.gz",
                                                     "x.tar_1.gz", "file",
                                                     "file_1",     "__",
                                                     "_",          ".._.._escape.txt",
                                                     "a.",         std::string(100, 'n')};
    ASSERT_EQ(doc->attachments.size(), expected_names.size());
    std::set<std::string> expected_files = {"item_0001/item.json"};
    for (std::size_t i = 0; i < expected_names.size(); ++i) {
        const AttachmentInfo& info = doc->attachments[i];
        const std::string& raw = record.raw_attachments[i].name;
        EXPECT_EQ(info.filename, expected_names[i]) << raw;
        // The name as sent is kept wherever the file name differs from it.
        EXPECT_EQ(info.original_filename, raw == expected_names[i] ? "" : raw) << raw;
        EXPECT_EQ(info.path, "attachments/" + expected_names[i]);
        EXPECT_EQ(info.size, record.raw_attachments[i].data.size());
        EXPECT_EQ(info.content_type, "");
        EXPECT_EQ(read_file(root / "item_0001" / info.path),
                  std::string(record.raw_attachments[i].data.begin(),
                              record.raw_attachments[i].data.end()));
        expected_files.insert("item_0001/" + info.path);
    }
    EXPECT_EQ(files_below(sandbox / "out"), expected_files);
    EXPECT_EQ(std::distance(fs::directory_iterator(sandbox), fs::directory_iterator()), 1);

    // item.json lists the same attachments and none of the lineage keys.
    auto written = nlohmann::ordered_json::parse(read_file(root / "item_0001/item.json"));
    EXPECT_EQ(written["attachments"].size(), expected_names.size());
    EXPECT_EQ(written["attachments"][1]["path"], "attachments/a_1.txt");
    for (const char* key : {"schema_version", "lineage_id", "lineage_root_id", "lineage_path",
                            "container_parent_id", "relationship_type", "depth"}) {
        EXPECT_FALSE(written["metadata"].contains(key)) << key;
    }
    EXPECT_EQ(item_json(*doc), read_file(root / "item_0001/item.json"));
    // The file ends at the closing brace, with no trailing newline.
    EXPECT_NE(read_file(root / "item_0001/item.json").back(), '\n');

    // Written again into the same folder, every name moves on to the next
    // free number.
    auto again = write_item_files(root, record, 1);
    ASSERT_TRUE(again.ok()) << again.error();
    // a.txt, a_1.txt and a_2.txt exist, so the first attachment takes a_3.txt. ".." again maps to
    // "__", which exists, and "__" plus "_1" gives "___1".
    EXPECT_EQ(again->attachments[0].filename, "a_3.txt");
    EXPECT_EQ(again->attachments[11].filename, "___1");
}

// Without local output nothing is written, the path stays empty, and names are sanitized but not
// cut to 100 bytes; a blank name still becomes "file".
TEST(WriteItemFiles, WithoutLocalOutputNamesAreNotTruncated) {
    ItemRecord record;
    const std::string name130 = std::string(126, 'n') + ".txt";
    record.raw_attachments = {attachment(name130, "abc"), attachment("  ", ""),
                              attachment("Entwürfe.doc", "x")};
    const auto infos = attachment_infos_without_output(record);
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0].filename, name130);
    EXPECT_EQ(infos[0].size, 3u);
    EXPECT_EQ(infos[0].path, "");
    EXPECT_EQ(infos[0].content_type, "");
    EXPECT_EQ(infos[1].filename, "file");
    EXPECT_EQ(infos[2].filename, "Entwürfe.doc");
}

// Each failure message starts with the step that failed, and rfind at position 0 checks that
// prefix. A directory standing where item.json goes yields the system error text after the prefix.
TEST(WriteItemFiles, ErrorsNameTheFailingStep) {
    const fs::path root = scratch_dir();
    ItemRecord record;
    record.item_type = "email";

    // The output directory is a file.
    std::ofstream(root / "blocked").put('x');
    auto r1 = write_item_files(root / "blocked", record, 1);
    ASSERT_FALSE(r1.ok());
    EXPECT_EQ(r1.error().rfind("create dir error: ", 0), 0u) << r1.error();

    // item.json exists as a directory.
    fs::create_directories(root / "ok/item_0001/item.json");
    auto r2 = write_item_files(root / "ok", record, 1);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error(), "item.json create error: Is a directory");

    // The attachments folder exists as a file.
    fs::create_directories(root / "att/item_0001");
    std::ofstream(root / "att/item_0001/attachments").put('x');
    // Attachments are added only now, so the first two writes never reach the attachments step.
    record.raw_attachments = {attachment("a.txt", "1")};
    auto r3 = write_item_files(root / "att", record, 1);
    ASSERT_FALSE(r3.ok());
    EXPECT_EQ(r3.error().rfind("attachments dir error: ", 0), 0u) << r3.error();
}

}  // namespace
}  // namespace corvel
