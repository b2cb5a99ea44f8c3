// One message of a mailbox read through libpff, as an ItemRecord. The
// mailbox walk decides which messages are read and in which order; this
// unit reads what one message holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/item_record.h"
#include "mail/mailbox_rules.h"
#include "pst/libpff_api.h"

namespace corvel {

// Where a message sits: its mailbox (as given, for synthetic identifiers,
// and as shown), its folder path and its index within the folder.
struct PstMessagePlace {
    const std::string& mailbox_path;
    const std::string& display_path;
    const std::string& folder_path;
    std::uint64_t index;
};

// The subject as a mail client shows it (without the stored normalisation
// marker); empty when absent.
std::string read_pst_subject(libpff_item_t* message);

// The identifier entries of a message; the transport headers are read only
// when one of them is missing. The subject is left for the caller to give.
IdentifierSources pst_identifier_sources(libpff_item_t* message, const std::string& mailbox_path,
                                         const std::string& folder_path, std::uint64_t index);

// The item a message makes, without thread links (the caller sets
// parent_id and thread_id from the mailbox's thread map). `ids`, when the
// caller derived them already, are used as they are.
ItemRecord read_pst_message(libpff_item_t* message, const PstMessagePlace& place,
                            std::optional<MessageIdentifiers> ids = std::nullopt);

}  // namespace corvel
