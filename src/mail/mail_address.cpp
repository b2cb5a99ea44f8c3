/*
 * Chooses which MAPI address property to show for a sender or a recipient. non_empty trims every
 * value and treats blank values as absent. smtp_address is the shared first choice;
 * recipient_address and sender_address then fall back in different orders.
 */
#include "mail/mail_address.h"

#include "base/unicode.h"

namespace corvel {

namespace {

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
    if (value && !is_blank(*value)) return std::string(trim_unicode(*value));
    return std::nullopt;
}

}  // namespace

// A non-blank type alone decides, so any type other than SMTP rejects even an address that
// contains '@'.
bool is_smtp_address(const std::optional<std::string>& type, std::string_view address) {
    if (type && !is_blank(*type)) return ascii_lower(trim_unicode(*type)) == "smtp";
    return address.find('@') != std::string_view::npos && !address.starts_with('/');
}

std::optional<std::string> smtp_address(const AddressProperties& p) {
    if (auto smtp = non_empty(p.smtp)) return smtp;
    if (auto email = non_empty(p.email); email && is_smtp_address(p.address_type, *email)) {
        return email;
    }
    return std::nullopt;
}

std::optional<std::string> recipient_address(const AddressProperties& p) {
    if (auto smtp = smtp_address(p)) return smtp;
    if (auto display = non_empty(p.display)) return display;
    return non_empty(p.email);
}

std::optional<std::string> sender_address(const AddressProperties& p) {
    if (auto smtp = smtp_address(p)) return smtp;
    if (auto email = non_empty(p.email)) return email;
    return non_empty(p.display);
}

// The comparison is exact and case-sensitive; only the display name is trimmed.
std::string display_name_beside(const std::optional<std::string>& display,
                                std::string_view address) {
    if (!display) return {};
    std::string name(trim_unicode(*display));
    return name == address ? std::string() : name;
}

}  // namespace corvel
