/*
 * Parses the fixed-size property stream of a message, attachment or recipient storage into a map
 * from property identifier to type and 8-byte value. The typed lookups return absent unless the
 * stored type matches. read_property_stream finds the stream under a storage, and
 * message_code_page uses a parsed stream to choose the code page for 8-bit strings.
 */
#include "parser/msg_properties.h"

#include "mail/codepage.h"

namespace corvel {

namespace {

constexpr std::size_t kEntrySize = 16;
// A property stream holds one entry per fixed property; real ones stay far
// below this, so anything larger is damage and is not read whole.
constexpr std::size_t kPropertyStreamLimit = 1u << 20;

// Little-endian: the byte at at+7 is shifted in first and ends up highest, so bytes 01 00 00 00 00
// 00 00 00 give 1. Callers guarantee that 8 bytes are present.
std::uint64_t le64(Bytes b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

}  // namespace

std::size_t property_stream_header_size(PropertyStreamKind kind) {
    switch (kind) {
        case PropertyStreamKind::message:
            return 32;
        case PropertyStreamKind::embedded_message:
            return 24;
        case PropertyStreamKind::attachment_or_recipient:
            break;
    }
    // attachment_or_recipient, and any other value, gives the 8-byte header.
    return 8;
}

PropertyStream PropertyStream::parse(Bytes data, PropertyStreamKind kind) {
    PropertyStream out;
    const std::size_t header = property_stream_header_size(kind);
    if (data.size() < header) {
        // An empty stream is simply empty. A stream with some bytes but less than a whole header
        // counts as truncated.
        out.truncated_ = !data.empty();
        return out;
    }
    const std::size_t body = data.size() - header;
    // Example: a 32-byte header with 72 bytes of data leaves a 40-byte body. Two entries are read,
    // 8 bytes are left over, and truncated is set.
    out.truncated_ = body % kEntrySize != 0;
    for (std::size_t at = header; at + kEntrySize <= data.size(); at += kEntrySize) {
        // In the first 8 bytes, the low 32 bits are the tag: the type is in its low 16 bits and
        // the identifier in its high 16. The upper 32 bits are not kept.
        const std::uint64_t tag_and_flags = le64(data, at);
        const auto tag = static_cast<std::uint32_t>(tag_and_flags);
        FixedProperty p;
        p.type = static_cast<std::uint16_t>(tag & 0xFFFF);
        p.value = le64(data, at + 8);
        out.values_[static_cast<std::uint16_t>(tag >> 16)] = p;
    }
    return out;
}

std::optional<std::uint32_t> PropertyStream::long_value(std::uint16_t id) const {
    auto it = values_.find(id);
    if (it == values_.end() || it->second.type != kPropTypeLong) return std::nullopt;
    return static_cast<std::uint32_t>(it->second.value);
}

std::optional<bool> PropertyStream::boolean(std::uint16_t id) const {
    auto it = values_.find(id);
    if (it == values_.end() || it->second.type != kPropTypeBoolean) return std::nullopt;
    // Only the low 16 bits of the value count for a boolean.
    return (it->second.value & 0xFFFF) != 0;
}

std::optional<std::uint64_t> PropertyStream::filetime(std::uint16_t id) const {
    auto it = values_.find(id);
    if (it == values_.end() || it->second.type != kPropTypeSystime || it->second.value == 0) {
        return std::nullopt;
    }
    return it->second.value;
}

std::optional<PropertyStream> read_property_stream(const CompoundFile& cfb,
                                                   std::string_view storage,
                                                   PropertyStreamKind kind) {
    std::string path(storage);
    // An empty storage names the root, so no slash is added.
    if (!path.empty()) path.push_back('/');
    path.append(kPropertyStreamName);
    CfbStreamRead read = cfb.read_stream(path, kPropertyStreamLimit);
    if (!read.ok()) return std::nullopt;
    return PropertyStream::parse(read.data, kind);
}

int message_code_page(const std::optional<PropertyStream>& props) {
    if (props) {
        for (std::uint16_t id : {std::uint16_t{0x3FFD}, std::uint16_t{0x3FDE}}) {
            // 0 and values of 0x10000 and above are passed over, falling back to the next property
            // and then to the default.
            if (auto cp = props->long_value(id); cp && *cp != 0 && *cp < 0x10000) {
                return static_cast<int>(*cp);
            }
        }
    }
    return kDefaultCodePage;
}

}  // namespace corvel
