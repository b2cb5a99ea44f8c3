// Extraction of the sample mailboxes (real files written by mail clients).
// The expected values were checked against pffexport's export of the same
// files: message count per folder, subjects, senders, recipients, folder
// paths, attachment names and bytes, body sizes and dates.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/unicode.h"
#include "note_texts.h"
#include "parser/msg_reader.h"
#include "pst/pst_extract.h"
#include "pst_test_support.h"

namespace corvel {
namespace {

using testing_pst::corpus_pst_dir;
using testing_pst::RecordingSink;
using testing_pst::SentBatch;

// Keeps the stored order of the attachments, so comparing against a list also checks their order.
std::vector<std::string> attachment_names(const ItemRecord& item) {
    std::vector<std::string> names;
    for (const RawAttachment& a : item.raw_attachments) names.push_back(a.name);
    return names;
}

// Gives one MD5 hex digest per attachment, in attachment order; the bytes are viewed in place as
// chars for hashing.
std::vector<std::string> attachment_md5s(const ItemRecord& item) {
    std::vector<std::string> sums;
    for (const RawAttachment& a : item.raw_attachments) {
        sums.push_back(
            md5_hex(std::string_view(reinterpret_cast<const char*>(a.data.data()), a.data.size())));
    }
    return sums;
}

// True only for exactly 40 lowercase hex digits, which is the shape of a synthetic message id; any
// uppercase digit or other length fails.
bool is_hex40(const std::string& s) {
    return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// One expected item, in walk order; an empty `to` or `attachments` means the item must have none.
struct ExpectedItem {
    const char* folder;
    const char* subject;
    const char* type;
    const char* from;
    std::vector<std::string> to;
    std::vector<std::string> attachments;
};

const std::string kTop = "Top of Personal Folders";
const std::string kSaqib = "saqib.razzaq@xp.local";
const std::vector<std::string> kMultiple = {"text file.txt", "Sunset.jpg", "Blue hills.jpg"};
// These are the attachments of both copies of the "HTML body" message, in attachment order.
const std::vector<std::string> kImages = {
    "image001.png", "image002.png", "image003.png", "image004.png", "image005.png", "image006.png",
    "image007.png", "image008.png", "image009.png", "image010.gif", "image011.png", "image012.gif"};
// Embedded messages have no file name: they are written as .msg files named
// after their subjects.
const std::vector<std::string> kEmbedded = {"message 1.msg", "message 2.msg"};

// Reads the whole first sample mailbox, checks each item against its reference row by position,
// then spot-checks attachment bytes, embedded messages, dates, the contact card, identifiers,
// bodies and the appointment.
TEST(PstCorpus, OutlookMailboxMatchesReferenceExport) {
    SKIP_WITHOUT_PST_CORPUS();
    const auto path = corpus_pst_dir() / "Outlook_1.pst";
    RecordingSink sink;
    // A default-constructed PstRuntimeCounters is passed; unlike the thread test, nothing here
    // reads counts back.
    PstRuntimeCounters none;
    stream_pst(path, "in/Outlook_1.pst", sink, none);

    // Exactly two progress lines, scan before extraction, and both use the display name rather
    // than the path on disk.
    EXPECT_EQ(sink.progress_texts, (std::vector<std::string>{"Scanning PST index: in/Outlook_1.pst",
                                                             "Extracting PST: in/Outlook_1.pst"}));
    sink.expect_well_formed_stream();
    const std::vector<ItemRecord> items = sink.all_items();

    // Siblings are visited in reverse index order, messages in index order.
    const std::string sent = kTop + "/Sent Items";
    const std::string inbox = kTop + "/Inbox";
    // Row i pairs with items[i], and later checks reach items by these positions: 0 free/busy, 2
    // appointment, 3 to 8 Sent Items, 9 to 16 Inbox.
    const std::vector<ExpectedItem> expected = {
        {"Freebusy Data", "LocalFreebusy", "free_busy", "", {}, {}},
        {"Top of Personal Folders/Contacts", "Saqib Razzaq", "contact", kSaqib.c_str(), {}, {}},
        {"Top of Personal Folders/Calendar",
         "Weekly meeting",
         "appointment",
         kSaqib.c_str(),
         {},
         {}},
        {sent.c_str(), "message 1", "email", kSaqib.c_str(), {kSaqib}, {}},
        {sent.c_str(), "message 2", "email", kSaqib.c_str(), {kSaqib}, {}},
        {sent.c_str(), "check sent date of this message", "email", kSaqib.c_str(), {kSaqib}, {}},
        {sent.c_str(),
         "this message contains embedded MSG",
         "email",
         kSaqib.c_str(),
         {kSaqib},
         kEmbedded},
        {sent.c_str(), "HTML body", "email", kSaqib.c_str(), {kSaqib}, kImages},
        {sent.c_str(), "Multiple attachments", "email", kSaqib.c_str(), {kSaqib}, kMultiple},
        {inbox.c_str(), "Multiple attachments", "email", kSaqib.c_str(), {kSaqib}, kMultiple},
        {inbox.c_str(), "HTML body", "email", kSaqib.c_str(), {kSaqib}, kImages},
        {inbox.c_str(),
         "this message contains embedded MSG",
         "email",
         kSaqib.c_str(),
         {kSaqib},
         kEmbedded},
        {inbox.c_str(), "check sent date of this message", "email", kSaqib.c_str(), {kSaqib}, {}},
        {inbox.c_str(), "message 2", "email", kSaqib.c_str(), {kSaqib}, {}},
        {inbox.c_str(), "message 1", "email", kSaqib.c_str(), {kSaqib}, {}},
        {inbox.c_str(),
         "Microsoft Office Outlook Test Message",
         "email",
         kSaqib.c_str(),
         {kSaqib},
         {}},
        {inbox.c_str(), "Microsoft Outlook Test Message", "email", kSaqib.c_str(), {kSaqib}, {}},
    };
    // An assertion, not an expectation, because the loop below indexes expected by the positions
    // of items.
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ItemRecord& item = items[i];
        const ExpectedItem& want = expected[i];
        SCOPED_TRACE(testing::Message() << "item " << i << " " << want.subject);
        // The free/busy item lies outside the top folder, so its path has no "Top of Personal
        // Folders/" prefix.
        EXPECT_EQ(item.folder_path, want.folder);
        // The stored subjects all begin with the \x01 marker; none may show.
        EXPECT_EQ(item.subject, want.subject);
        EXPECT_EQ(item.item_type, want.type);
        EXPECT_EQ(item.from, want.from);
        EXPECT_EQ(item.to, want.to);
        EXPECT_TRUE(item.cc.empty());
        EXPECT_TRUE(item.bcc.empty());
        EXPECT_EQ(attachment_names(item), want.attachments);
        // file_path is the display name passed to stream_pst, not the path on disk.
        EXPECT_EQ(item.file_path, "in/Outlook_1.pst");
        EXPECT_FALSE(item.message_id.empty());
        EXPECT_EQ(item.thread_id, item.message_id);  // no replies in this mailbox
        EXPECT_EQ(item.parent_id, "");
        // Only the appointment may carry calendar details; every other type must have none.
        EXPECT_EQ(item.calendar.has_value(), want.type == std::string("appointment"));
    }

    // Attachment bytes are those of the reference export.
    const std::vector<std::string> multiple_md5 = {"81de5155811c95e168d61fac4fd32509",
                                                   "1bc5b77f3e50b7fbe12c792ee438da45",
                                                   "6fb2a38dc107eacb41cf1656e899cf70"};
    // Items 8 and 9 are the Sent Items and Inbox copies of "Multiple attachments", so both must
    // hold the same three attachment digests.
    EXPECT_EQ(attachment_md5s(items[8]), multiple_md5);
    EXPECT_EQ(attachment_md5s(items[9]), multiple_md5);
    const std::vector<std::string> images_md5 = {
        "bb67dd21fff8e8b6787fda3360186af0", "df474a44ccb57b12440e471c519e1211",
        "6cea5260dd7b0cbb34b6a505afa6adb2", "d95af1987a9cab32bbdddef8ce9a9022",
        "22f30b15897f23898e485965bf19cfdf", "0ee1814474cd6145bbec8a471e9b6cad",
        "9378af4d680688a2686c5e71ed2d8bf1", "f1ac0d41a187bace5ad05bf1a3112ea6",
        "d8b7f914e4d0cd07aac2f41602bbf157", "662dbea09c12bb4dfc3b6f71dae94536",
        "876c10fee61bc5baad8061e06fc9d5b0", "96b00c5500f7ed727252d3aacae98d55"};
    // Items 7 and 10 are the two copies of "HTML body", each with the twelve images in the same
    // order.
    EXPECT_EQ(attachment_md5s(items[7]), images_md5);
    EXPECT_EQ(attachment_md5s(items[10]), images_md5);

    // The embedded messages are .msg files holding the attached messages.
    for (std::size_t i : {6u, 11u}) {
        for (std::size_t k = 0; k < 2; ++k) {
            SCOPED_TRACE(testing::Message() << "embedded " << i << "/" << k);
            // Parses the attachment bytes as a compound file in memory; a failure means the
            // embedded message was not written as a readable .msg.
            auto cfb = CompoundFile::open_memory(items[i].raw_attachments[k].data);
            ASSERT_TRUE(cfb.ok()) << cfb.error();
            const MsgMessage inner = read_msg(*cfb);
            // The k-th embedded message is "message k+1", matching the order of kEmbedded.
            EXPECT_EQ(inner.subject, k == 0 ? "message 1" : "message 2");
            EXPECT_EQ(inner.from, kSaqib);
            EXPECT_EQ(inner.to, (std::vector<std::string>{kSaqib}));
            EXPECT_FALSE(is_blank(inner.body));
            EXPECT_FALSE(inner.date.empty());
        }
    }

    // Dates: client submit time, fractional digits only when needed; the
    // two test messages have none, and get their delivery time instead (as
    // the reference export shows it).
    EXPECT_EQ(items[3].date, "2011-06-21T23:46:39.156250+00:00");
    EXPECT_EQ(items[6].date, "2011-06-21T23:48:10.890625+00:00");
    EXPECT_EQ(items[9].date, "2011-06-21T23:51:07+00:00");
    EXPECT_EQ(items[15].date, "2011-06-21T23:44:21+00:00");
    EXPECT_EQ(items[16].date, "2011-06-21T23:42:35+00:00");

    // A contact's content is its card: name, organisation, address, numbers.
    const auto contact = std::find_if(items.begin(), items.end(), [](const ItemRecord& item) {
        return item.item_type == "contact";
    });
    ASSERT_NE(contact, items.end());
    // Card fields are joined by single newlines, and the last line has no trailing newline.
    EXPECT_EQ(contact->body,
              "Saqib Razzaq\nCompany: Aspose\nJob title: Developer\nE-mail: "
              "saqib.razzaq@xp.local\nBusiness phone: 1110001234\nHome phone: 1112223333\n"
              "Mobile phone: 3334443333");

    // Identifiers: the Inbox copies carry Internet message ids; the Sent
    // Items copies have none and get the synthetic one.
    EXPECT_EQ(items[9].message_id, "003c01cc306e$17006760$45013620$@razzaq@xp.local");
    EXPECT_EQ(items[16].message_id, "8307EFB2-6104-4800-A49D-110706A43099@XP");
    // A Sent Items copy gets 40 lowercase hex digits, derived by synthetic_message_id from the
    // path on disk, the folder path, the subject and a number. That number is 0 for "message 1"
    // and 5 for "Multiple attachments", their positions within Sent Items in the rows above.
    EXPECT_TRUE(is_hex40(items[3].message_id));
    // The id is derived from path.string(), not from the display name "in/Outlook_1.pst".
    EXPECT_EQ(items[3].message_id, synthetic_message_id(path.string(), sent, "message 1", 0));
    EXPECT_EQ(items[8].message_id,
              synthetic_message_id(path.string(), sent, "Multiple attachments", 5));

    // Bodies.
    EXPECT_EQ(items[7].body_html.size(), 47943u);
    EXPECT_EQ(items[10].body.size(), 12163u);
    // Item 0, the free/busy item, has neither body nor attachments, so it carries the
    // empty-message note; item 3 has a body and carries no note at all.
    EXPECT_EQ(note_texts(items[0].notes),
              (std::vector<std::string>{"empty body and no attachments"}));
    EXPECT_EQ(items[0].notes[0].kind, NoteKind::empty_message);
    EXPECT_TRUE(items[3].notes.empty());

    // The appointment, as the reference export shows it.
    const CalendarInfo& cal = *items[2].calendar;
    // Times are written in UTC with an explicit +00:00 offset; the display time zone is kept apart
    // in cal.timezone.
    EXPECT_EQ(cal.start, "2011-06-22T05:30:00+00:00");
    EXPECT_EQ(cal.end, "2011-06-22T06:00:00+00:00");
    EXPECT_FALSE(cal.all_day);
    EXPECT_EQ(cal.location, "Room 5");
    EXPECT_EQ(cal.timezone, "(GMT+05:00) Tashkent");
    EXPECT_EQ(cal.busy_status, "busy");
    EXPECT_EQ(cal.organizer, kSaqib);
    EXPECT_TRUE(cal.attendees.empty());
    // An empty recurrence string stands for a single, non-repeating event.
    EXPECT_EQ(cal.recurrence, "");
}

// Reads the second sample with an item counter that starts at 5, to show the reader adds to the
// counters instead of resetting them. The run must also print nothing to stderr, report no problem
// and count no failure.
TEST(PstCorpus, ThreadsOfAMailingListMailbox) {
    SKIP_WITHOUT_PST_CORPUS();
    RecordingSink sink;
    std::atomic<std::uint64_t> items_counter{5}, failed{0};
    PstRuntimeCounters counters{&failed, &items_counter};
    // Stderr is captured so the test can show the reader writes nothing there.
    testing::internal::CaptureStderr();
    stream_pst(corpus_pst_dir() / "testPST.pst", "testPST.pst", sink, counters);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(sink.problems.empty());
    sink.expect_well_formed_stream();
    // 5 + 6: the six items of this mailbox are added to the counter's starting value.
    EXPECT_EQ(items_counter.load(), 5u + 6u);
    EXPECT_EQ(failed.load(), 0u);

    const std::vector<ItemRecord> items = sink.all_items();
    ASSERT_EQ(items.size(), 6u);
    const std::string folder = "D\u00e9but du fichier de donn\u00e9es Outlook";
    // One row per item position; body_md5 pins the text body without storing the text itself.
    struct Row {
        const char* subject;
        const char* from;
        std::vector<std::string> to;
        const char* body_md5;
    } rows[] = {
        {"Re: Feature Generators",
         "kottmann@gmail.com",
         {"users@opennlp.apache.org"},
         "c469496dbf5d23cdc35a1f417192f91d"},
        {"Re: init tokenizer fails: \"Bad type in putfield/putstatic\"",
         "oldcanine@yahoo.com",
         {"kottmann@gmail.com", "users@opennlp.apache.org"},
         "7c01ffc9cc5fe22f982af3adda3f28e3"},
        {"Feature Generators",
         "kenigma1122@gmail.com",
         {"users@opennlp.apache.org"},
         "1e6ba4769f483d27f675e9faa95ce21b"},
        {"[jira] [Resolved] (TIKA-1249) Vcard files detection",
         "jira@apache.org",
         {"dev@tika.apache.org"},
         "ee458cc6eceae2b7f8c6a219a326941e"},
        {"[jira] [Commented] (TIKA-1250) Process loops infintely processing a CHM file",
         "jira@apache.org",
         {"dev@tika.apache.org"},
         "ae2009e2c19bb01eb75da02e12df5afd"},
        // An Exchange recipient: the SMTP address, not the directory name.
        {"[WEBINAR] - \"Introducing Couchbase Server 2.5\"",
         "couchbase@couchbase.com",
         {"Hong-Thai.Nguyen@polyspot.com"},
         "8460ba38bf1df4d40c9def9ae4e60c22"},
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].folder_path, folder);
        EXPECT_EQ(items[i].subject, rows[i].subject);
        EXPECT_EQ(items[i].from, rows[i].from);
        EXPECT_EQ(items[i].to, rows[i].to);
        // Hashes the whole plain-text body, so any change of even one character fails the check.
        EXPECT_EQ(md5_hex(items[i].body), rows[i].body_md5);
        EXPECT_EQ(items[i].item_type, "email");
    }

    // The reply names the question, which is in the mailbox.
    const std::string question =
        "CAJ+FrY6C_Hp_b-Pzx2VqUqnonx9Dei8kcXDV7j1wPT99mNKsuA@mail.gmail.com";
    // Item 2 is the question and item 0 the reply to it. Because the question is in the mailbox,
    // the reply's parent and thread are both the question's id.
    EXPECT_EQ(items[2].message_id, question);
    EXPECT_EQ(items[0].message_id, "530D9CAC.5080901@gmail.com");
    EXPECT_EQ(items[0].in_reply_to, question);
    EXPECT_EQ(items[0].references, (std::vector<std::string>{question}));
    EXPECT_EQ(items[0].parent_id, question);
    EXPECT_EQ(items[0].thread_id, question);
    // A thread root has an empty parent_id, and its thread_id is its own message id.
    EXPECT_EQ(items[2].parent_id, "");
    EXPECT_EQ(items[2].thread_id, question);
    // A reply to a message outside the mailbox starts its own thread.
    EXPECT_EQ(items[3].in_reply_to, "JIRA.12697327.1393405059550@arcas");
    // The id it replies to belongs to no item here, so parent_id stays empty even though
    // in_reply_to is set.
    EXPECT_EQ(items[3].parent_id, "");
    EXPECT_EQ(items[3].thread_id, "JIRA.12697327.1393405059550.107997.1393417219950@arcas");
    EXPECT_EQ(items[3].date, "2014-02-26T12:20:19+00:00");
}

// scan_pst_threads alone must yield the links the full walk attaches: one entry per message of
// this mailbox (six), keyed by message id.
TEST(PstCorpus, ThreadScanAloneMatchesTheWalk) {
    SKIP_WITHOUT_PST_CORPUS();
    Result<ThreadMap> map = scan_pst_threads(corpus_pst_dir() / "testPST.pst");
    ASSERT_TRUE(map.ok()) << map.error();
    EXPECT_EQ(map->size(), 6u);
    // at() throws if the reply's id is missing, so a missing key fails the test instead of reading
    // a default entry.
    const ThreadLinks& reply = map->at("530D9CAC.5080901@gmail.com");
    EXPECT_EQ(reply.parent_id,
              "CAJ+FrY6C_Hp_b-Pzx2VqUqnonx9Dei8kcXDV7j1wPT99mNKsuA@mail.gmail.com");
}

// A resumed read of a mailbox read through libpff: the messages before the
// mark and a crashed one are left out, the rest come out as in a whole
// read, numbered on from the mark.
TEST(PstCorpus, ResumedReadCarriesOnAfterTheMark) {
    SKIP_WITHOUT_PST_CORPUS();
    const auto path = corpus_pst_dir() / "Outlook_1.pst";
    RecordingSink whole;
    stream_pst(path, "Outlook_1.pst", whole, PstRuntimeCounters{});
    const std::vector<ItemRecord> all = whole.all_items();
    // At least six items, so that positions 2 and 4 exist and items remain after them.
    ASSERT_GE(all.size(), 6u);

    // Resumed stands in for a resumed run: items are numbered from 2, and the extraction pass
    // skips walk positions 0, 1 and 4 while the scan skips only 4.
    class Resumed final : public MailboxSink {
    public:
        void progress(std::string) override {}
        void batch(std::vector<ItemRecord> items, std::uint64_t offset, bool final) override {
            inner.batch(std::move(items), offset, final);
        }
        void problem(std::string line) override { inner.problem(std::move(line)); }
        bool reading(MailboxPass pass, std::uint64_t position) override {
            // Worked through: the scan reads 0, 1, 2, 3, 5 and onward; the extraction reads 2, 3,
            // 5 and onward, since position 4 fails the first test and 0 and 1 fail the second.
            return position != 4 && (pass == MailboxPass::Scan || position >= 2);
        }
        std::uint64_t first_offset() const override { return 2; }
        RecordingSink inner;
    } resumed;
    stream_pst(path, "Outlook_1.pst", resumed, PstRuntimeCounters{});
    const std::vector<ItemRecord> rest = resumed.inner.all_items();
    // Three positions (0, 1 and 4) are left out, so three fewer items come out.
    ASSERT_EQ(rest.size(), all.size() - 3);
    EXPECT_EQ(resumed.inner.batches.front().offset, 2u);
    // Items are numbered from 2 and there are all.size() - 3 of them, so the final batch's offset,
    // the next free ordinal, is 2 + all.size() - 3 = all.size() - 1.
    EXPECT_EQ(resumed.inner.batches.back().offset, all.size() - 1);
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // rest[0] and rest[1] are positions 2 and 3; from rest[2] on, the skipped position 4
        // shifts them by three, so rest[2] is all[5].
        const ItemRecord& expected = all[i < 2 ? i + 2 : i + 3];
        EXPECT_EQ(rest[i].message_id, expected.message_id) << i;
        EXPECT_EQ(rest[i].subject, expected.subject) << i;
    }
}

// The first messages are read whole while the thread scan opens them, the
// rest after it: whatever the batch size and however many are read that
// way (none, a few, several batches' worth, the whole mailbox), the items,
// their thread links and the batches they come in are the same, each batch
// with the same offset and the same count of walk positions read.
TEST(PstCorpus, ItemsAreTheSameWhateverTheFirstWalkReads) {
    SKIP_WITHOUT_PST_CORPUS();
    for (const char* name : {"Outlook_1.pst", "testPST.pst"}) {
        const auto path = corpus_pst_dir() / name;
        RecordingSink plain;
        ASSERT_TRUE(extract_pst(path, name, plain).ok()) << name;
        const std::vector<ItemRecord> expected = plain.all_items();
        ASSERT_GE(expected.size(), 6u) << name;
        // Batch sizes of 2, 5 and the default kPstBatchSize give one batch, a few batches or many
        // batches per mailbox.
        for (const std::size_t batch_size : {std::size_t{2}, std::size_t{5}, kPstBatchSize}) {
            // The batches as the extraction alone reads them, after the scan.
            RecordingSink after_scan;
            // A read-once count of 0 reads nothing while scanning, which gives the reference
            // batches to compare against.
            ASSERT_TRUE(extract_pst(path, name, after_scan, PstBatching{batch_size, 0}).ok());
            // The limits cover none, one, a few, one batch's worth, two batches plus one, the
            // whole mailbox and more than it; the last is capped, so 1000 gives expected.size()
            // below.
            for (const std::size_t limit :
                 {std::size_t{0}, std::size_t{1}, std::size_t{3}, batch_size, 2 * batch_size + 1,
                  expected.size(), std::size_t{1000}}) {
                SCOPED_TRACE(
                    fmt::format("{}: batches of {}, {} read once", name, batch_size, limit));
                RecordingSink sink;
                Result<std::uint64_t> sent =
                    extract_pst(path, name, sink, PstBatching{batch_size, limit});
                ASSERT_TRUE(sent.ok());
                EXPECT_EQ(*sent, expected.size());
                // The progress lines do not change with how many messages are read during the
                // scan.
                EXPECT_EQ(sink.progress_texts, plain.progress_texts);
                // Messages the extraction read while the scan walked.
                EXPECT_EQ(sink.extracted_while_scanning(), std::min(limit, expected.size()));
                const std::vector<ItemRecord> items = sink.all_items();
                ASSERT_EQ(items.size(), expected.size());
                for (std::size_t k = 0; k < items.size(); ++k) {
                    const ItemRecord& a = items[k];
                    const ItemRecord& b = expected[k];
                    EXPECT_EQ(a.message_id, b.message_id) << k;
                    EXPECT_EQ(a.parent_id, b.parent_id) << k;
                    EXPECT_EQ(a.thread_id, b.thread_id) << k;
                    EXPECT_EQ(a.folder_path, b.folder_path);
                    EXPECT_EQ(a.subject, b.subject);
                    EXPECT_EQ(a.body, b.body);
                    EXPECT_EQ(a.date, b.date);
                    EXPECT_EQ(a.item_type, b.item_type);
                    EXPECT_EQ(a.notes, b.notes);
                    ASSERT_EQ(a.raw_attachments.size(), b.raw_attachments.size());
                    for (std::size_t n = 0; n < a.raw_attachments.size(); ++n) {
                        EXPECT_EQ(a.raw_attachments[n].data, b.raw_attachments[n].data);
                    }
                }
                // The batches must match the after-scan run one for one, in offset, item count and
                // walked position, so a stop after any batch leaves the same resume point either
                // way.
                ASSERT_EQ(sink.batches.size(), after_scan.batches.size());
                for (std::size_t b = 0; b < sink.batches.size(); ++b) {
                    EXPECT_EQ(sink.batches[b].offset, after_scan.batches[b].offset) << b;
                    EXPECT_EQ(sink.batches[b].items.size(), after_scan.batches[b].items.size())
                        << b;
                    EXPECT_EQ(sink.batches[b].walked, after_scan.batches[b].walked) << b;
                    // No batch may exceed the requested size, whether it was held or not.
                    EXPECT_LE(sink.batches[b].items.size(), batch_size) << b;
                }
            }
        }
    }
}

// Stands for the driver across a run stopped after some batch of a
// mailbox and the run that resumes it: it skips the messages the stopped
// run walked and numbers on from its items, as the driver's journal makes a
// resumed run do, and stops the reader once `stop_after` batches are sent.
class ResumingSink final : public MailboxSink {
public:
    // An empty tag thrown out of extract_pst once stop_after batches are kept; the test expects it
    // to propagate.
    struct Stopped {};
    // items is the first ordinal to number from, walked is the first walk position the extraction
    // reads, and stop_after is how many batches to keep before throwing.
    ResumingSink(std::uint64_t items, std::uint64_t walked, std::size_t stop_after)
        : items_(items), from_(walked), stop_after_(stop_after) {}

    void progress(std::string) override {}
    // batch() carries no walk position, so it records walked_, one past the last position the
    // extraction pass was asked about.
    void batch(std::vector<ItemRecord> items, std::uint64_t offset, bool final) override {
        keep(std::move(items), offset, final, walked_);
    }
    // Held batches bring their own walked position, one past their last item, because by their
    // release the walk has moved past it; they are never final.
    void held_batch(std::vector<ItemRecord> items, std::uint64_t offset,
                    std::uint64_t walked) override {
        keep(std::move(items), offset, false, walked);
    }
    void problem(std::string line) override { ADD_FAILURE() << line; }
    // The scan reads every position, so thread links stay whole. The extraction records position +
    // 1 as walked and skips everything before from_; with from_ = 5 it skips positions 0 to 4.
    bool reading(MailboxPass pass, std::uint64_t position) override {
        if (pass == MailboxPass::Scan) return true;
        walked_ = position + 1;
        return position >= from_;
    }
    // Resumed runs number their items on from the count the stopped run wrote.
    std::uint64_t first_offset() const override { return items_; }

    std::vector<SentBatch> batches;

private:
    void keep(std::vector<ItemRecord> items, std::uint64_t offset, bool final,
              std::uint64_t walked) {
        batches.push_back(SentBatch{std::move(items), offset, final, walked});
        // Only a non-final batch can stop the run, since nothing would be left to resume after the
        // final one. A stop_after of SIZE_MAX is never reached.
        if (!final && batches.size() == stop_after_) throw Stopped{};
    }

    std::uint64_t items_;
    std::uint64_t from_;
    std::size_t stop_after_;
    // Stays 0 until the extraction pass asks about a position, so a batch sent before that reports
    // nothing walked.
    std::uint64_t walked_ = 0;
};

// A mailbox read in several batches, all or some of them held until the
// thread scan ends: a run stopped after any one of its batches and resumed
// from what that batch says (the items written, the messages walked) writes
// every item exactly once, at its ordinal, with its thread links.
TEST(PstCorpus, ResumedAfterAnyBatchNeitherLosesNorRepeatsItems) {
    SKIP_WITHOUT_PST_CORPUS();
    for (const char* name : {"Outlook_1.pst", "testPST.pst"}) {
        const auto path = corpus_pst_dir() / name;
        RecordingSink whole;
        ASSERT_TRUE(extract_pst(path, name, whole).ok()) << name;
        const std::vector<ItemRecord> expected = whole.all_items();
        for (const PstBatching batching :
             {PstBatching{2, 1000}, PstBatching{3, 7}, PstBatching{5, 4}, PstBatching{4, 0}}) {
            // Ceiling division, for example 6 items in batches of 4 make (6 + 3) / 4 = 2 batches.
            const std::size_t batches =
                (expected.size() + batching.batch_size - 1) / batching.batch_size;
            // At least two batches are needed to have a point between them where the run can stop.
            ASSERT_GE(batches, 2u) << name;
            // k stops after each batch but the last, since stopping on the final batch never
            // throws.
            for (std::size_t k = 1; k < batches; ++k) {
                SCOPED_TRACE(fmt::format("{}: batches of {}, {} read once, stopped after {}", name,
                                         batching.batch_size, batching.read_once_items, k));
                // A run from the start with ordinal 0 and walk position 0, stopped after its k-th
                // batch.
                ResumingSink stopped(0, 0, k);
                EXPECT_THROW(static_cast<void>(extract_pst(path, name, stopped, batching)),
                             ResumingSink::Stopped);
                ASSERT_EQ(stopped.batches.size(), k);
                const SentBatch& last = stopped.batches.back();
                // Resumes from what the last kept batch says: the next ordinal is its offset plus
                // its item count, and reading starts at its walked position. For batches of 2
                // stopped at k = 1, numbering restarts at 2.
                ResumingSink resumed(last.offset + last.items.size(), last.walked, SIZE_MAX);
                Result<std::uint64_t> sent = extract_pst(path, name, resumed, batching);
                ASSERT_TRUE(sent.ok());
                // The resumed run returns the mailbox's whole item count, not just the items it
                // sent itself.
                EXPECT_EQ(*sent, expected.size());

                // One slot per ordinal: a slot filled twice means a repeated item, and a slot
                // still empty at the end means a lost one.
                std::vector<std::optional<ItemRecord>> at(expected.size());
                for (const ResumingSink* run : {&stopped, &resumed}) {
                    for (const SentBatch& b : run->batches) {
                        for (std::size_t i = 0; i < b.items.size(); ++i) {
                            const std::uint64_t ordinal = b.offset + i;
                            ASSERT_LT(ordinal, at.size());
                            EXPECT_FALSE(at[ordinal].has_value()) << "item " << ordinal << " twice";
                            at[ordinal] = b.items[i];
                        }
                    }
                }
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    ASSERT_TRUE(at[i].has_value()) << "item " << i << " lost";
                    EXPECT_EQ(at[i]->message_id, expected[i].message_id) << i;
                    EXPECT_EQ(at[i]->subject, expected[i].subject) << i;
                    // The thread links must match a whole read even though the resumed run skipped
                    // messages, because its scan pass still reads every position.
                    EXPECT_EQ(at[i]->parent_id, expected[i].parent_id) << i;
                    EXPECT_EQ(at[i]->thread_id, expected[i].thread_id) << i;
                }
            }
        }
    }
}

// A mailbox shared between shards: each part, read on its own, numbers its
// items from the count of those before it, and together the parts hold
// every item of a whole read once, at its ordinal, with the thread links
// of the whole mailbox.
TEST(PstCorpus, PartsTogetherAreTheWholeMailbox) {
    SKIP_WITHOUT_PST_CORPUS();
    // part() gives the reader the share {k, count} to read, with k counting from 1; all other
    // calls go to the recording sink.
    class PartSink final : public MailboxSink {
    public:
        explicit PartSink(MailboxPart part) : part_(part) {}
        void progress(std::string) override {}
        void batch(std::vector<ItemRecord> items, std::uint64_t offset, bool final) override {
            inner.batch(std::move(items), offset, final);
        }
        void problem(std::string line) override { inner.problem(std::move(line)); }
        std::optional<MailboxPart> part() const override { return part_; }
        RecordingSink inner;

    private:
        MailboxPart part_;
    };
    for (const char* name : {"Outlook_1.pst", "testPST.pst"}) {
        const auto path = corpus_pst_dir() / name;
        RecordingSink whole;
        ASSERT_TRUE(extract_pst(path, name, whole).ok()) << name;
        const std::vector<ItemRecord> expected = whole.all_items();
        ASSERT_GE(expected.size(), 6u) << name;
        // Splits into 2, 3 and 5 parts; with at least six items, every part can hold one.
        for (std::uint64_t count : {2u, 3u, 5u}) {
            SCOPED_TRACE(fmt::format("{} in {} parts", name, count));
            std::vector<std::optional<ItemRecord>> at(expected.size());
            std::uint64_t parts_with_items = 0;
            for (std::uint64_t k = 1; k <= count; ++k) {
                PartSink sink({k, count});
                ASSERT_TRUE(extract_pst(path, name, sink).ok()) << k;
                EXPECT_TRUE(sink.inner.problems.empty());
                // Counts the parts that produced items; the check below requires every part to
                // produce some.
                parts_with_items += sink.inner.all_items().empty() ? 0 : 1;
                for (SentBatch& b : sink.inner.batches) {
                    for (std::size_t i = 0; i < b.items.size(); ++i) {
                        const std::uint64_t ordinal = b.offset + i;
                        ASSERT_LT(ordinal, at.size()) << k;
                        EXPECT_FALSE(at[ordinal].has_value()) << "item " << ordinal << " twice";
                        // Items are moved out because this part's sink is discarded at the end of
                        // the loop body.
                        at[ordinal] = std::move(b.items[i]);
                    }
                }
            }
            // No part may come out empty, so the items must be spread over every part.
            EXPECT_EQ(parts_with_items, count);
            for (std::size_t n = 0; n < expected.size(); ++n) {
                // Every ordinal of the whole read must have come from some part.
                ASSERT_TRUE(at[n].has_value()) << "item " << n << " in no part";
                const ItemRecord& a = *at[n];
                const ItemRecord& b = expected[n];
                EXPECT_EQ(a.message_id, b.message_id) << n;
                EXPECT_EQ(a.parent_id, b.parent_id) << n;
                EXPECT_EQ(a.thread_id, b.thread_id) << n;
                EXPECT_EQ(a.folder_path, b.folder_path) << n;
                EXPECT_EQ(a.subject, b.subject) << n;
                EXPECT_EQ(a.body, b.body) << n;
                EXPECT_EQ(a.raw_attachments.size(), b.raw_attachments.size()) << n;
            }
        }
    }
}

}  // namespace
}  // namespace corvel
