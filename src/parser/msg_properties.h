// The fixed-size properties of an Outlook message file: the
// "__properties_version1.0" stream of every message, attachment and
// recipient storage holds one 16-byte entry per property (tag, flags, and
// the value itself for types of up to 8 bytes), after a header of 32 bytes
// (the message), 24 bytes (an embedded message) or 8 bytes (attachments and
// recipients). Dates, numbers and flags live only here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/cfb.h"
#include "base/encoding.h"

namespace corvel {

inline constexpr std::string_view kPropertyStreamName = "__properties_version1.0";
inline constexpr std::uint16_t kPropTypeLong = 0x0003;
inline constexpr std::uint16_t kPropTypeBoolean = 0x000B;
inline constexpr std::uint16_t kPropTypeSystime = 0x0040;

enum class PropertyStreamKind { message, embedded_message, attachment_or_recipient };

std::size_t property_stream_header_size(PropertyStreamKind kind);

struct FixedProperty {
    std::uint16_t type = 0;
    std::uint64_t value = 0;  // the 8 value bytes, little-endian
};

class PropertyStream {
public:
    // Entries past the end of `data` are ignored (a truncated stream keeps
    // the entries it holds whole); later entries with the same identifier
    // replace earlier ones.
    static PropertyStream parse(Bytes data, PropertyStreamKind kind);

    std::optional<std::uint32_t> long_value(std::uint16_t id) const;
    std::optional<bool> boolean(std::uint16_t id) const;
    // A FILETIME; 0 counts as absent.
    std::optional<std::uint64_t> filetime(std::uint16_t id) const;
    bool truncated() const { return truncated_; }
    std::size_t size() const { return values_.size(); }

private:
    std::map<std::uint16_t, FixedProperty> values_;
    bool truncated_ = false;
};

// Reads the property stream of `storage` ("" for the root), absent when the
// stream is missing or unreadable.
std::optional<PropertyStream> read_property_stream(const CompoundFile& cfb,
                                                   std::string_view storage,
                                                   PropertyStreamKind kind);

// The code page of a message's 8-bit strings: PR_MESSAGE_CODEPAGE (0x3FFD),
// else PR_INTERNET_CPID (0x3FDE), else windows-1252.
int message_code_page(const std::optional<PropertyStream>& props);

}  // namespace corvel
