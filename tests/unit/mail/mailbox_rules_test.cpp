/*
 * Exercises the mailbox helpers that name item types, turn FILETIME values into RFC 3339 text,
 * clean text from buffers and subjects, look up header values, route recipients and group messages
 * into threads. Message identifiers come first from properties, then from transport headers, and
 * last from a SHA-1 of the item's position. The tests count calls to the header and subject
 * callbacks to prove that these lazy sources are read only when needed. Thread tests feed
 * ThreadRecord lists to build_thread_map and check each message's parent and root, including
 * duplicates, cycles and very long chains. find_thread_root is checked together with the memo
 * table it fills.
 */
#include "mail/mailbox_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace corvel {
namespace {

using namespace std::string_literals;

// When the numeric type gives no answer, the message class decides. It is matched without regard
// to case, so "ipm.stickynote" is a note. "IPM.Task" is a task but "IPM.Tasks" is unknown, so a
// longer word is no match.
TEST(PstLogic, ItemTypeNames) {
    struct Case {
        int type;
        std::string message_class, name;
    } cases[] = {
        {2, "", "appointment"},
        {11, "IPM.Note", "email"},
        {15, "", "meeting"},
        {26, "", "task"},
        {1, "", "journal"},
        {8, "IPM.Contact", "contact"},
        {9, "", "distribution_list"},
        {17, "", "note"},
        {28, "", "voicemail"},
        // Types libpff cannot tell are named from the message class.
        {0, "IPM.Microsoft.ScheduleData.FreeBusy", "free_busy"},
        {29, "ipm.stickynote", "note"},
        {0, "IPM.TaskRequest.Accept", "task_request"},
        {0, "IPM.Task", "task"},
        {0, "IPM.Tasks", "unknown"},
        {0, "", "unknown"},
        {-1, "IPM.Activity", "journal"},
        {255, "", "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pst_item_type_name(c.type, c.message_class), c.name)
            << c.type << " " << c.message_class;
    }
}

// unix_epoch is 11,644,473,600 s × 10,000,000 ticks after 1601-01-01. Fractions use the shortest
// of 3, 6 or 9 digits that is exact: 1,562,500 ticks = 0.15625 s needs 6 digits, giving ".156250".
// Zero and anything from year 10000 on are absent.
TEST(PstLogic, FiletimeToRfc3339) {
    constexpr std::uint64_t unix_epoch = 116'444'736'000'000'000;
    constexpr std::uint64_t year_10000 = 2'650'467'744'000'000'000;
    const std::pair<std::uint64_t, std::optional<std::string>> cases[] = {
        {0, std::nullopt},
        {unix_epoch, "1970-01-01T00:00:00+00:00"},
        {unix_epoch + 10'000, "1970-01-01T00:00:00.001+00:00"},        // 1 ms: 3 digits
        {unix_epoch + 10, "1970-01-01T00:00:00.000001+00:00"},         // 1 us: 6 digits
        {unix_epoch + 1, "1970-01-01T00:00:00.000000100+00:00"},       // 100 ns: 9 digits
        {unix_epoch + 1'562'500, "1970-01-01T00:00:00.156250+00:00"},  // as Outlook writes
        {unix_epoch - 10'000'000, "1969-12-31T23:59:59+00:00"},        // before the Unix epoch
        {1, "1601-01-01T00:00:00.000000100+00:00"},
        {125'962'992'000'000'000, "2000-02-29T12:00:00+00:00"},
        {129'531'942'000'000'000, "2011-06-22T05:30:00+00:00"},
        {year_10000 - 1, "9999-12-31T23:59:59.999999900+00:00"},
        // RFC 3339 has four-digit years; "never" markers beyond that are absent.
        {year_10000, std::nullopt},
        {0x7FFF'FFFF'FFFF'FFFF, std::nullopt},
        {0xFFFF'FFFF'FFFF'FFFF, std::nullopt},
    };
    for (const auto& [filetime, text] : cases) {
        EXPECT_EQ(filetime_to_rfc3339(filetime), text) << filetime;
    }
}

// Text stops at the first NUL byte. Valid multi-byte UTF-8 is kept, and an invalid byte such as
// 0xFF becomes U+FFFD.
TEST(PstLogic, TextFromBufferCutsAtNulAndRepairsUtf8) {
    EXPECT_EQ(pst_text_from_buffer("abc\0def"s), "abc");
    EXPECT_EQ(pst_text_from_buffer("caf\xC3\xA9\0"s), "caf\u00e9");
    EXPECT_EQ(pst_text_from_buffer("a\xFF"
                                   "b"),
              "a\uFFFD"
              "b");
    EXPECT_EQ(pst_text_from_buffer(""), "");
}

// A marker is a leading 0x01 and the one character after it, decoded as UTF-8. In the third case
// both bytes of é go, and a lone 0x01 leaves nothing. Neither 0x01 later in the text nor a leading
// 0x02 counts as a marker.
TEST(PstLogic, SubjectMarkerIsRemoved) {
    const std::pair<std::string, std::string> cases[] = {
        {"\x01\x05Re: Feature Generators", "Re: Feature Generators"},
        {"\x01\x01Weekly meeting", "Weekly meeting"},
        {"\x01\xC3\xA9 rest", " rest"},  // the length character is one character, not one byte
        {"\x01", ""},
        {"", ""},
        {"Plain subject", "Plain subject"},
        {"Mid\x01\x05text", "Mid\x01\x05text"},  // only a leading marker is one
        {"\x02\x05Re: x", "\x02\x05Re: x"},
    };
    for (const auto& [raw, shown] : cases) EXPECT_EQ(strip_subject_marker(raw), shown) << raw;
}

// Lines may end in CRLF or LF, and the last line needs no newline. "X-In-Reply-To" does not answer
// "In-Reply-To", and "message-id" on a later line loses to the first match.
TEST(PstLogic, FindHeader) {
    const std::string block =
        "Received: from x\r\n"
        "Message-ID: <a@b>\r\n"
        "X-In-Reply-To: <wrong@x>\r\n"
        "In-Reply-To : <spaced@x>\r\n"
        "References: <r1@x>\r\n"
        "\t<r2@x>\r\n"
        "\u00c4rger:  \u00e4 value \r\n"
        "Empty:\r\n"
        "message-id: <second@b>\n"
        "Last: no newline";
    struct Case {
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {"Message-Id", "<a@b>"},  // case-insensitive, first match wins
        {"MESSAGE-ID", "<a@b>"},
        {"In-Reply-To", std::nullopt},   // a space before the colon is no match; prefixes neither
        {"References", "<r1@x>"},        // folded lines are not joined
        {"\u00e4RGER", "\u00e4 value"},  // Unicode lower case, value trimmed
        {"Empty", ""},
        {"Last", "no newline"},
        {"Message", std::nullopt},
        {"Missing", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_pst_header(block, c.name), c.value) << c.name;
    EXPECT_EQ(find_pst_header("", "Message-Id"), std::nullopt);
}

// The expected digests fix the exact text that is hashed, so any change to how the position is
// written changes every synthetic identifier. An empty folder path is allowed.
TEST(PstLogic, SyntheticIdentifierIsSha1OfPositionText) {
    EXPECT_EQ(synthetic_message_id("/m/box.pst", "Inbox/Projects", "Hello", 3),
              "7ab0d5048ffa4e95c8f5c3523a3ffc88f031a4f0");
    EXPECT_EQ(synthetic_message_id("/m/box.pst", "", "Hello", 0),
              "c87f527ef590a5b7a7b474d43189a1e018405ed3");
}

TEST(PstLogic, IdentifiersComeFromPropertiesThenHeadersThenSynthesis) {
    int header_reads = 0;
    // Each call makes a callback that keeps the block by value and the counter by reference, so
    // header_reads shows how often headers were fetched.
    auto headers = [&](std::optional<std::string> block) {
        return [&header_reads, block] {
            ++header_reads;
            return block;
        };
    };

    // Surrounding spaces and angle brackets are stripped, and references split on white space into
    // separate identifiers.
    IdentifierSources all;
    all.message_id = " <id@x> ";
    all.in_reply_to = "<parent@x>";
    all.references = "<r1@x> <r2@x>";
    all.transport_headers = headers("Message-ID: <other@x>");
    MessageIdentifiers ids = derive_message_identifiers(all);
    EXPECT_EQ(ids.message_id, "id@x");
    EXPECT_EQ(ids.in_reply_to, "parent@x");
    EXPECT_EQ(ids.references, (std::vector<std::string>{"r1@x", "r2@x"}));
    EXPECT_EQ(header_reads, 0) << "headers are read only when something is missing";

    IdentifierSources partial;
    partial.message_id = "<id@x>";
    partial.transport_headers =
        headers("Message-ID: <hdr@x>\r\nIn-Reply-To: <p@x>\r\nReferences: bare-token\r\n");
    ids = derive_message_identifiers(partial);
    EXPECT_EQ(ids.message_id, "id@x");  // the property wins
    EXPECT_EQ(ids.in_reply_to, "p@x");
    EXPECT_EQ(ids.references, (std::vector<std::string>{"bare-token"}));
    // Two fields were missing, but the headers were fetched once, not once per field.
    EXPECT_EQ(header_reads, 1);

    IdentifierSources none;
    // A message_id of only spaces counts as missing. With no headers as well, the identifier is
    // synthesised, matching the direct call to synthetic_message_id above.
    none.message_id = "  ";
    none.transport_headers = headers(std::nullopt);
    none.mailbox_path = "/m/box.pst";
    none.folder_path = "Inbox/Projects";
    none.subject = "Hello";
    none.index = 3;
    ids = derive_message_identifiers(none);
    EXPECT_EQ(ids.message_id, "7ab0d5048ffa4e95c8f5c3523a3ffc88f031a4f0");
    EXPECT_TRUE(ids.in_reply_to.empty());
    EXPECT_TRUE(ids.references.empty());
}

// The thread scan hands over the subject as a reader: it is read only for
// a synthetic identifier, which then equals the one from the plain subject.
TEST(PstLogic, SubjectReaderIsUsedOnlyForSyntheticIdentifiers) {
    int subject_reads = 0;
    // Counts calls, so the test can show when the subject is actually read.
    auto reader = [&subject_reads] {
        ++subject_reads;
        return std::string("Hello");
    };
    IdentifierSources with_id;
    with_id.message_id = "<id@x>";
    with_id.read_subject = reader;
    EXPECT_EQ(derive_message_identifiers(with_id).message_id, "id@x");
    EXPECT_EQ(subject_reads, 0);

    IdentifierSources without_id;
    without_id.mailbox_path = "/m/box.pst";
    without_id.folder_path = "Inbox/Projects";
    // The reader's text is hashed instead of this field, which is why the digest equals the one
    // for "Hello".
    without_id.subject = "ignored when a reader is set";
    without_id.read_subject = reader;
    without_id.index = 3;
    EXPECT_EQ(derive_message_identifiers(without_id).message_id,
              "7ab0d5048ffa4e95c8f5c3523a3ffc88f031a4f0");
    EXPECT_EQ(subject_reads, 1);
}

// Empty parts are skipped, so no leading or trailing slash appears. The fallback name pads the
// index to four digits and does not cut longer ones.
TEST(PstLogic, FolderPathsAndAttachmentNames) {
    EXPECT_EQ(join_folder_path("", "Inbox"), "Inbox");
    EXPECT_EQ(join_folder_path("Inbox", "Projects"), "Inbox/Projects");
    EXPECT_EQ(join_folder_path("Inbox", ""), "Inbox");
    EXPECT_EQ(join_folder_path("", ""), "");
    EXPECT_EQ(attachment_fallback_name(3), "attachment_0003.bin");
    EXPECT_EQ(attachment_fallback_name(12345), "attachment_12345.bin");
}

TEST(PstLogic, RecipientRouting) {
    using Opt = std::optional<std::string>;
    struct Row {
        std::uint32_t type;
        Opt email;
        Opt name;
    } rows[] = {
        {1, "to@x", "To Name"},
        {0, "zero@x", std::nullopt},  // unknown types go to `to`
        {2, "cc@x", "Cc Name"},
        {3, std::nullopt, "Hidden Person"},  // display name when no address
        {3, "", "Empty Address"},            // ... or an empty one
        {7, std::nullopt, std::nullopt},     // skipped
        {2, "", ""},                         // skipped
        {1, "to2@x", std::nullopt},
    };
    RecipientLists lists;
    // Each list keeps the order the rows arrive in.
    for (const Row& r : rows) route_recipient(lists, r.type, r.email, r.name);
    EXPECT_EQ(lists.to, (std::vector<std::string>{"to@x", "zero@x", "to2@x"}));
    EXPECT_EQ(lists.cc, (std::vector<std::string>{"cc@x"}));
    EXPECT_EQ(lists.bcc, (std::vector<std::string>{"Hidden Person", "Empty Address"}));
}

// Shorthand for a record with no reply-to and no references unless given.
ThreadRecord rec(std::string id, std::string irt = {}, std::vector<std::string> refs = {}) {
    return ThreadRecord{std::move(id), std::move(irt), std::move(refs)};
}

// A parent is the reply-to message if it is in the mailbox, otherwise the last reference that is.
// Records may come in any order: "c" is seen before its parent, yet still resolves to root "a".
TEST(PstThreads, ParentsAndRoots) {
    const std::vector<ThreadRecord> records = {
        rec("c", "b"),                                // reply to a reply, seen first
        rec("a"),                                     // thread start
        rec("b", "a", {"a"}),                         // reply
        rec("d", "outside@x", {"a", "b", "gone@x"}),  // last reference present in the mailbox
        rec("e", "outside@x", {"gone@x"}),            // nothing present: own thread
        rec("f", "", {"b"}),                          // references only
    };
    const ThreadMap map = build_thread_map(records);
    struct Expect {
        const char* id;
        const char* parent;
        const char* thread;
    } expects[] = {
        {"a", "", "a"},  {"b", "a", "a"}, {"c", "b", "a"},
        {"d", "b", "a"}, {"e", "", "e"},  {"f", "b", "a"},
    };
    // There is exactly one entry per distinct identifier, including messages whose parents are
    // outside the mailbox.
    ASSERT_EQ(map.size(), std::size(expects));
    for (const Expect& e : expects) {
        ASSERT_TRUE(map.contains(e.id)) << e.id;
        EXPECT_EQ(map.at(e.id).parent_id, e.parent) << e.id;
        EXPECT_EQ(map.at(e.id).thread_id, e.thread) << e.id;
    }
}

TEST(PstThreads, LaterDuplicateReplacesEarlier) {
    // The second "x" has no parent, and it replaces the first, so "x" becomes its own root.
    const ThreadMap map = build_thread_map({rec("a"), rec("x", "a"), rec("x")});
    EXPECT_EQ(map.at("x").parent_id, "");
    EXPECT_EQ(map.at("x").thread_id, "x");
}

TEST(PstThreads, CyclesTerminate) {
    // Self reply.
    ThreadMap map = build_thread_map({rec("a", "a")});
    // A self-reply keeps itself as parent, yet the root walk still ends.
    EXPECT_EQ(map.at("a").parent_id, "a");
    EXPECT_EQ(map.at("a").thread_id, "a");

    // Two messages replying to each other share one root.
    map = build_thread_map({rec("a", "b"), rec("b", "a")});
    EXPECT_EQ(map.at("a").thread_id, map.at("b").thread_id);
    EXPECT_TRUE(map.at("a").thread_id == "a" || map.at("a").thread_id == "b");

    // A chain leading into a cycle: the root is where the walk re-entered it.
    map = build_thread_map({rec("tail", "x"), rec("x", "y"), rec("y", "z"), rec("z", "x")});
    for (const char* id : {"tail", "x", "y", "z"}) EXPECT_EQ(map.at(id).thread_id, "x") << id;
}

TEST(PstThreads, FindThreadRootMemoisesThePath) {
    const ParentMap parents = {{"c", "b"}, {"b", "a"}, {"a", ""}};
    std::unordered_map<std::string, std::string> memo;
    // Every node on the walked path is written to the memo with the root found.
    EXPECT_EQ(find_thread_root("c", parents, memo), "a");
    EXPECT_EQ(memo.at("c"), "a");
    EXPECT_EQ(memo.at("b"), "a");
    EXPECT_EQ(memo.at("a"), "a");
    // A memo entry is trusted as is.
    memo["b"] = "elsewhere";
    memo.erase("c");
    // The walk stops at "b"'s memo entry and returns it without checking it against the parent
    // map.
    EXPECT_EQ(find_thread_root("c", parents, memo), "elsewhere");
    // Not in the parent map at all: its own root.
    EXPECT_EQ(find_thread_root("lonely", parents, memo), "lonely");
}

// Each record's parent comes just before it, so the last record sits 49,999 links from the root. A
// walk that used one stack frame per link would risk overflowing at this depth.
TEST(PstThreads, LongChainsNeedNoRecursion) {
    std::vector<ThreadRecord> records;
    constexpr int kLength = 50'000;
    records.push_back(rec("m0"));
    for (int i = 1; i < kLength; ++i) {
        records.push_back(rec("m" + std::to_string(i), "m" + std::to_string(i - 1)));
    }
    const ThreadMap map = build_thread_map(records);
    EXPECT_EQ(map.at("m" + std::to_string(kLength - 1)).thread_id, "m0");
    EXPECT_EQ(map.at("m" + std::to_string(kLength - 1)).parent_id,
              "m" + std::to_string(kLength - 2));
}

}  // namespace
}  // namespace corvel
