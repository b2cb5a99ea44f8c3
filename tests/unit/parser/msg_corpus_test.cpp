// The reader over the shared sample messages. Expected values were checked
// against the raw property streams (gsf cat) of each file.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "base/digest.h"
#include "mail/compressed_rtf.h"
#include "parser/msg_reader.h"
#include "parser/msg_record.h"

namespace corvel {
namespace {

std::filesystem::path corpus_dir() {
    return std::filesystem::path(CORVEL_SHARED_DIR) / "corpus" / "msg";
}

#define REQUIRE_CORPUS() \
    if (!std::filesystem::is_directory(corpus_dir())) GTEST_SKIP() << "no shared corpus"

using Strings = std::vector<std::string>;

struct Expected {
    const char* file;
    std::string subject;
    std::string from;
    Strings to;
    Strings cc;
    std::string body_starts;  // the chosen body begins with this text
    std::vector<std::pair<std::string, std::size_t>> attachments;
};

TEST(MsgCorpus, FieldsBodiesAndAttachments) {
    REQUIRE_CORPUS();
    const std::vector<Expected> cases = {
        {"blammo.msg", "BlammoBlammo", "TripleNickel@mapi32.net", {}, {}, "Blam\r\n\r\n", {}},
        {"headers.msg",
         "Customizing Email Headers(Aspose.Email Evaluation)",
         "from@domain.com",
         // The recipient table's SMTP addresses, not the display names.
         {"to@domain.com"},
         {"cc@domain.com"},
         "This is an evaluation copy of Aspose.Email for Java",
         {}},
        // The plain body is blank and the compressed RTF wraps HTML whose
        // body is a single non-breaking space: no words anywhere, so the
        // blank plain body stays. The sender is the SMTP address (0x5D01).
        // The third attachment is an embedded message, saved as a .msg.
        {"message3.msg",
         "Message with Attachments",
         "sender@sender.com",
         {"receiver@receiver.com"},
         {},
         " ",
         {{"1.doc", 22528}, {"1.txt", 60}, {"creating an outlook message file.msg", 0}}},
        {"qwerty_1.msg", "qwerty", "", {"asdf"}, {}, "\r\n\r\nCharles Lowe", {}},
        {"rtf-formatting.msg",
         "MSG file with RTF Formatting",
         "sender@sender.com",
         {},
         {},
         "MSG File with RTF Formatting",
         {{"Attach.txt", 26}}},
        {"test-meeting.msg",
         "Test Meeting",
         "maria.shahid.dev@gmail.com",
         {"maria.shahid.dev@gmail.com", "attendee1@gmail.com", "attendee2@gmail.com"},
         {},
         "Test Meeting\r\n",
         {}},
        {"with-attachment.msg",
         "Test",
         "sender@sender.com",
         {"receiver@receiver.com"},
         {},
         "Test",
         {{"attachment_1.doc", 22528}}},
        // The only attachment is an embedded message, saved as a .msg.
        {"with-embedded-msg.msg",
         "Subj",
         "from@test.com",
         {"to@test.com"},
         {},
         "This is a message body",
         {{"Weekly report.msg", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto record = read_msg_record(corpus_dir() / c.file);
        ASSERT_TRUE(record.ok()) << record.error();
        EXPECT_EQ(record->subject, c.subject);
        EXPECT_EQ(record->from, c.from);
        EXPECT_EQ(record->to, c.to);
        EXPECT_EQ(record->cc, c.cc);
        EXPECT_EQ(record->body.rfind(c.body_starts, 0), 0u) << record->body.substr(0, 200);
        ASSERT_EQ(record->raw_attachments.size(), c.attachments.size());
        for (std::size_t i = 0; i < c.attachments.size(); ++i) {
            EXPECT_EQ(record->raw_attachments[i].name, c.attachments[i].first);
            // Size 0: an embedded message written out; its size is ours.
            if (c.attachments[i].second != 0) {
                EXPECT_EQ(record->raw_attachments[i].data.size(), c.attachments[i].second);
            }
        }
    }
}

TEST(MsgCorpus, HeadersAndIdentifiers) {
    REQUIRE_CORPUS();
    auto headers = read_msg(corpus_dir() / "headers.msg");
    ASSERT_TRUE(headers.ok());
    EXPECT_EQ(headers->date, "2015-07-25T16:10:28+00:00");  // the transport header, as RFC 3339
    EXPECT_EQ(headers->bcc, (std::vector<std::string>{"bcc@domain.com"}));

    auto qwerty = read_msg_record(corpus_dir() / "qwerty_1.msg");
    ASSERT_TRUE(qwerty.ok());
    EXPECT_EQ(qwerty->message_id,
              "CEB3518C2FA4D743BF752C106451B19E14944E@sydexmail1.freehills.com.au");
    EXPECT_EQ(qwerty->thread_id, qwerty->message_id);
    EXPECT_EQ(qwerty->parent_id, "");

    auto attachments = read_msg_attachments(corpus_dir() / "message3.msg");
    ASSERT_TRUE(attachments.ok());
    ASSERT_EQ(attachments->size(), 3u);
    EXPECT_EQ(sha1_hex((*attachments)[0].data), "5b16b73042fb8458776276a3780e822bd532c242");
    EXPECT_EQ(std::string((*attachments)[1].data.begin(), (*attachments)[1].data.end()),
              "This is text attachment file used for Aspose.Email examples.");
}

// Dates from the property stream, message classes, calendar fields and the
// embedded messages, each checked against what the files hold.
TEST(MsgCorpus, PropertyStreamCalendarAndEmbeddedMessages) {
    REQUIRE_CORPUS();
    const std::vector<std::pair<const char*, const char*>> dates = {
        {"blammo.msg", "2007-09-29T11:02:44.687+00:00"},
        {"message3.msg", "2017-02-13T09:36:28.536+00:00"},
        {"qwerty_1.msg", "2006-11-03T00:43:19.807+00:00"},
        {"with-embedded-msg.msg", "2017-02-13T09:19:16.679734500+00:00"},
    };
    for (const auto& [file, date] : dates) {
        auto msg = read_msg(corpus_dir() / file);
        ASSERT_TRUE(msg.ok()) << file;
        EXPECT_EQ(msg->date, date) << file;
    }

    auto meeting = read_msg_record(corpus_dir() / "test-meeting.msg");
    ASSERT_TRUE(meeting.ok());
    EXPECT_EQ(meeting->item_type, "appointment");
    ASSERT_TRUE(meeting->calendar.has_value());
    EXPECT_EQ(meeting->calendar->start, "2017-02-13T15:00:00+00:00");
    EXPECT_EQ(meeting->calendar->end, "2017-02-13T18:00:00+00:00");
    EXPECT_EQ(meeting->calendar->location, "Online");
    EXPECT_FALSE(meeting->calendar->all_day);
    EXPECT_EQ(meeting->calendar->organizer, "maria.shahid.dev@gmail.com");

    // Embedded messages come out as .msg files that read as messages.
    for (const char* file : {"with-embedded-msg.msg", "message3.msg"}) {
        auto record = read_msg_record(corpus_dir() / file);
        ASSERT_TRUE(record.ok());
        const RawAttachment& embedded = record->raw_attachments.back();
        auto cfb = CompoundFile::open_memory(embedded.data);
        ASSERT_TRUE(cfb.ok()) << file;
        MsgMessage inner = read_msg(*cfb);
        EXPECT_EQ(inner.subject, "creating an outlook message file") << file;
        EXPECT_EQ(inner.from, "from@domain.com") << file;
        EXPECT_EQ(inner.to, (std::vector<std::string>{"to@domain.com"})) << file;
        EXPECT_EQ(inner.body.rfind("This message is created by Aspose.Email", 0), 0u) << file;
    }
    // An OLE package (method 6) gives the file it carries.
    auto ole = read_msg_attachments(corpus_dir() / "rtf-formatting.msg");
    ASSERT_TRUE(ole.ok());
    ASSERT_EQ(ole->size(), 1u);
    EXPECT_EQ(ole->front().name, "Attach.txt");
    const std::string text(ole->front().data.begin(), ole->front().data.end());
    EXPECT_NE(text.find_first_not_of(" \r\n"), std::string::npos);
    EXPECT_EQ(text.find('\0'), std::string::npos);
}

// Every compressed RTF body in the samples decompresses to exactly its raw
// size and carries the checksum the producer wrote over the compressed bytes.
TEST(MsgCorpus, CompressedRtfStreamsDecompress) {
    REQUIRE_CORPUS();
    int seen = 0;
    for (const auto& file : std::filesystem::directory_iterator(corpus_dir())) {
        auto cfb = CompoundFile::open(file.path());
        ASSERT_TRUE(cfb.ok());
        CfbStreamRead read = cfb->read_stream("__substg1.0_10090102");
        if (!read.ok()) continue;
        SCOPED_TRACE(file.path().filename().string());
        auto header = parse_compressed_rtf_header(read.data);
        ASSERT_TRUE(header.has_value());
        Bytes body = Bytes(read.data).subspan(kRtfHeaderSize);
        if (header->compression_type == kRtfUncompressed) {  // headers, with-attachment
            EXPECT_EQ(rtf_from_compressed_stream(read.data)->rfind("{\\rtf1", 0), 0u);
            continue;
        }
        ASSERT_EQ(header->compression_type, kRtfCompressed);
        const std::uint32_t crc = static_cast<std::uint32_t>(crc32(
                                      0xFFFFFFFFul, body.data(), static_cast<uInt>(body.size()))) ^
                                  0xFFFFFFFFu;
        EXPECT_EQ(crc, header->crc);
        auto raw = lzfu_decompress(body, header->raw_size);
        EXPECT_EQ(raw.size(), header->raw_size);
        EXPECT_EQ(std::string(raw.begin(), raw.begin() + 6), "{\\rtf1");
        ++seen;
    }
    EXPECT_EQ(seen, 5);
}

}  // namespace
}  // namespace corvel
