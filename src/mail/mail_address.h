// Choosing the address of a sender or recipient from the MAPI properties a
// message carries. Exchange stores directory names ("/O=ORG/OU=.../CN=NAME")
// as the e-mail address of its own users and keeps the SMTP address in a
// separate property; people search for the SMTP address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvel {

struct AddressProperties {
    std::optional<std::string> smtp;          // 0x39FE (recipient) or 0x5D01 (sender)
    std::optional<std::string> email;         // 0x3003 (recipient) or 0x0C1F (sender)
    std::optional<std::string> address_type;  // 0x3002 or 0x0C1E
    std::optional<std::string> display;       // 0x3001 or 0x0C1A
};

// True when `type` is SMTP (any case); without a type, when the address
// looks like one (has an '@' and is no directory name).
bool is_smtp_address(const std::optional<std::string>& type, std::string_view address);

// The SMTP address if the properties hold one.
std::optional<std::string> smtp_address(const AddressProperties& p);

// A recipient: the SMTP address, else the display name, else whatever
// e-mail address (a directory name) there is; absent when all are empty.
std::optional<std::string> recipient_address(const AddressProperties& p);

// A sender: the SMTP address, else the e-mail address as stored (a
// directory name), else the display name; absent when all are empty.
std::optional<std::string> sender_address(const AddressProperties& p);

// The display name worth keeping beside `address`: trimmed, and empty when
// absent or when it only repeats the address.
std::string display_name_beside(const std::optional<std::string>& display,
                                std::string_view address);

}  // namespace corvel
