// Writes one message as an Outlook .msg file (a compound file laid out as
// MS-OXMSG describes): used for messages a mailbox holds as attachments, so
// they are saved in a form other programs open and are parsed like any .msg.
// Only what the readers here use is written: strings as Unicode, the
// submit and delivery times, recipients, the bodies and the attachments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvel {

struct MsgFileRecipient {
    std::uint32_t type = 1;  // 1 to, 2 cc, 3 bcc
    std::string display_name;
    std::string address;  // SMTP address when it is one, else as stored
};

struct MsgFileAttachment {
    std::string name;
    std::string content_type;
    std::vector<std::uint8_t> data;
};

struct MsgFileContent {
    std::string message_class = "IPM.Note";
    std::string subject;
    std::string sender_address;
    std::string sender_name;
    std::string transport_headers;
    std::string message_id, in_reply_to, references;
    std::string body, html;
    std::string rtf;  // uncompressed RTF, stored in the uncompressed variant of compressed RTF
    std::optional<std::uint64_t> submit_time, delivery_time;  // FILETIME
    std::vector<MsgFileRecipient> recipients;
    std::vector<MsgFileAttachment> attachments;
};

// The file's bytes; errors come from the compound-file writer.
Result<std::vector<std::uint8_t>> write_msg_file(const MsgFileContent& message);

}  // namespace corvel
