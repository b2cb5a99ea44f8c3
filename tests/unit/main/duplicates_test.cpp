#include "main/duplicates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/digest.h"
#include "main/dedupe_key.h"

namespace corvel {
namespace {

ItemRecord message() {
    ItemRecord r;
    r.item_type = "email";
    r.from = "Ann Lee <Ann.Lee@Example.COM>";
    r.to = {"bob@example.com", "Carl@Example.com"};
    r.cc = {"dora@example.com"};
    r.subject = "Quarterly  results\t";
    r.date = "2021-03-04T10:20:30+01:00";
    r.body = "Hello Bob,\r\n\r\nthe numbers are in.\r\n";
    r.raw_attachments.push_back({"a.txt", {'a', 'b'}});
    r.raw_attachments.push_back({"b.txt", {'c'}});
    return r;
}

TEST(DedupeKey, MessageTextIsNormalised) {
    const std::string text = message_key_text(message());
    const std::string ab = sha256_hex("ab"), c = sha256_hex("c");
    EXPECT_EQ(text,
              "from: ann.lee@example.com\n"
              "to: bob@example.com, carl@example.com\n"
              "cc: dora@example.com\n"
              "bcc: \n"
              "subject: Quarterly results\n"
              "date: 2021-03-04T09:20:30Z\n"
              "body: Hello Bob, the numbers are in.\n"
              "attachments: " +
                  std::min(ab, c) + " " + std::max(ab, c) + "\n");
    EXPECT_EQ(message_dedupe_key(message()), sha256_hex(text));
}

// What differs between a mailbox, a saved .msg and an .eml of one message
// leaves the key alone; what makes another message changes it.
TEST(DedupeKey, SameMessageSameKeyAnotherMessageAnother) {
    const std::string key = message_dedupe_key(message());
    struct Case {
        const char* what;
        void (*change)(ItemRecord&);
        bool same;
    };
    const Case cases[] = {
        {"order of recipients", [](ItemRecord& r) { std::swap(r.to[0], r.to[1]); }, true},
        {"bare sender address", [](ItemRecord& r) { r.from = "ann.lee@example.com"; }, true},
        {"date in UTC with a fraction", [](ItemRecord& r) { r.date = "2021-03-04T09:20:30.250Z"; },
         true},
        {"date as a MIME header", [](ItemRecord& r) { r.date = "Thu, 4 Mar 2021 04:20:30 -0500"; },
         true},
        {"line ends and spaces",
         [](ItemRecord& r) { r.body = "Hello Bob,\n\nthe  numbers are in."; }, true},
        {"attachment order",
         [](ItemRecord& r) { std::swap(r.raw_attachments[0], r.raw_attachments[1]); }, true},
        {"where it was found", [](ItemRecord& r) { r.file_path = "x/y.msg"; }, true},
        {"reply subject", [](ItemRecord& r) { r.subject = "RE: Quarterly results"; }, false},
        {"a second later", [](ItemRecord& r) { r.date = "2021-03-04T10:20:31+01:00"; }, false},
        {"forward with a note", [](ItemRecord& r) { r.body = "FYI\n\n" + r.body; }, false},
        {"another recipient", [](ItemRecord& r) { r.bcc = {"eve@example.com"}; }, false},
        {"changed attachment", [](ItemRecord& r) { r.raw_attachments[1].data = {'d'}; }, false},
    };
    for (const Case& c : cases) {
        ItemRecord r = message();
        c.change(r);
        EXPECT_EQ(message_dedupe_key(r) == key, c.same) << c.what;
    }
}

// No date, no addresses, no body: still a key, the same every time; an
// unparseable date is kept as text.
TEST(DedupeKey, EmptyAndOddFields) {
    ItemRecord empty;
    empty.item_type = "email";
    EXPECT_EQ(message_key_text(empty),
              "from: \nto: \ncc: \nbcc: \nsubject: \ndate: \nbody: \nattachments: \n");
    ItemRecord odd = empty;
    odd.date = "  sometime   last week ";
    odd.body_html = "<p>Hi</p>";
    EXPECT_NE(message_key_text(odd).find("date: sometime last week\n"), std::string::npos);
    EXPECT_NE(message_key_text(odd).find("body: <p>Hi</p>\n"), std::string::npos);
}

TEST(DedupeKey, DocumentsByTheirBytesAndTheirLanguage) {
    const std::filesystem::path dir = std::filesystem::path(CORVEL_TEST_TMP) / "dedupe_key";
    std::filesystem::create_directories(dir);
    const std::string bytes =
        "Die Quartalszahlen waren besser als erwartet: Der Umsatz stieg um acht Prozent.";
    std::ofstream(dir / "a.txt", std::ios::binary) << bytes;
    EXPECT_EQ(file_dedupe_key(dir / "a.txt").key, sha256_hex(bytes));
    EXPECT_FALSE(file_dedupe_key(dir / "a.txt").note);

    const FileKey missing = file_dedupe_key(dir / "gone.txt");
    EXPECT_EQ(missing.key, sha256_hex(""));
    ASSERT_TRUE(missing.note);
    EXPECT_EQ(missing.note->text.rfind("dedupe key over the first 0 bytes: open error: ", 0), 0u);
    EXPECT_EQ(missing.note->loss, ErrorKind::io) << missing.note->text;

    WorkItem work;
    work.path = dir / "a.txt";
    std::vector<ItemRecord> records(2);
    records[0].item_type = "document";
    records[0].body = bytes;
    records[1] = message();
    annotate_records(work, records);
    EXPECT_EQ(records[0].dedupe_key, sha256_hex(bytes));
    EXPECT_EQ(records[0].language, "de");
    EXPECT_GT(records[0].language_confidence, 0.5);
    EXPECT_EQ(records[1].dedupe_key, message_dedupe_key(message()));
    EXPECT_EQ(records[1].language, "en");
}

std::string id(char c) { return std::string(40, c); }
std::string key(char c) { return std::string(64, c); }

// Masters are the smallest id of each key among family heads, whatever the
// order items came in; members follow their family.
TEST(DuplicateFinder, SmallestHeadIsMasterMembersFollowTheirFamily) {
    // Heads 3 and 1 are one message (key a), head 5 another (key b); each
    // message head has an attachment (key c) as member 4 (of 3) and 2 (of 1).
    // 6 is a loose file with the attachment's bytes, and 7 an attachment of
    // 5 with them too.
    struct Item {
        char id, key, family;
    };
    const std::vector<Item> items = {{'3', 'a', '3'}, {'4', 'c', '3'}, {'5', 'b', '5'},
                                     {'1', 'a', '1'}, {'2', 'c', '1'}, {'6', 'c', '6'},
                                     {'7', 'c', '5'}, {'8', 'a', '8'}};
    for (int order = 0; order < 2; ++order) {
        DuplicateFinder finder;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Item& it = order == 0 ? items[i] : items[items.size() - 1 - i];
            ASSERT_TRUE(finder.add(id(it.id), key(it.key), id(it.family)));
        }
        finder.decide();
        EXPECT_EQ(finder.duplicate_of(id('3')), id('1'));
        EXPECT_EQ(finder.duplicate_of(id('8')), id('1'));
        EXPECT_EQ(finder.duplicate_of(id('4')), id('2'));  // the kept copy of its key
        EXPECT_FALSE(finder.duplicate_of(id('1')));
        EXPECT_FALSE(finder.duplicate_of(id('2')));
        // Kept families stay whole, and a loose file heads its own family.
        EXPECT_FALSE(finder.duplicate_of(id('7')));
        EXPECT_FALSE(finder.duplicate_of(id('6')));
        EXPECT_FALSE(finder.duplicate_of(id('5')));
        EXPECT_EQ(finder.duplicates(), 3u);
        EXPECT_EQ(finder.keys(), 2u);
    }
}

TEST(DuplicateFinder, RefusesWhatIsNoIdOrKey) {
    DuplicateFinder finder;
    EXPECT_FALSE(finder.add("xyz", key('a'), id('1')));
    EXPECT_FALSE(finder.add(id('1'), std::string(40, 'a'), id('1')));
    EXPECT_FALSE(finder.add(id('1'), key('a'), std::string(40, 'A')));
    finder.decide();
    EXPECT_EQ(finder.duplicates(), 0u);
    EXPECT_FALSE(finder.duplicate_of("not an id"));
}

// The list of duplicates the index has not acknowledged survives a torn
// last line (a run killed while writing it) and anything that is no id; an
// empty list leaves no file behind.
TEST(IndexPending, KeepsWholeIdsAndGoesWhenEmpty) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("corvel-pending-" + id('7'));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / kIndexPendingFile;
    EXPECT_TRUE(read_index_pending(dir).empty());

    ASSERT_TRUE(write_index_pending(dir, {id('2'), id('1')}));
    EXPECT_EQ(read_index_pending(dir), (std::set<std::string>{id('1'), id('2')}));
    std::ofstream(file, std::ios::app) << "not an id\n"
                                       << std::string(40, 'A') << "\n"
                                       << id('3').substr(0, 17);
    EXPECT_EQ(read_index_pending(dir), (std::set<std::string>{id('1'), id('2')}));

    ASSERT_TRUE(write_index_pending(dir, {}));
    EXPECT_FALSE(std::filesystem::exists(file));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvel
