// The compound-file writer for test fixtures: the program's own writer, with
// failures turned into exceptions so fixture code stays short.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "mail/cfb_writer.h"

namespace corvel::testing {

class CfbWriter : public corvel::CfbWriter {
public:
    std::vector<std::uint8_t> build() const {
        auto bytes = corvel::CfbWriter::build();
        if (!bytes) throw std::runtime_error(bytes.error());
        return std::move(bytes).value();
    }
    void write(const std::filesystem::path& path) const {
        auto done = corvel::CfbWriter::write(path);
        if (!done) throw std::runtime_error(done.error());
    }
};

using corvel::bytes_of;
using corvel::utf16le;

// Builds a .msg-like property stream name: "__substg1.0_" + id + type.
inline std::string prop(std::string_view id, std::string_view type) {
    return "__substg1.0_" + std::string(id) + std::string(type);
}

struct FixedValue {
    std::uint16_t id;
    std::uint16_t type;
    std::uint64_t value;
};

// A "__properties_version1.0" stream: `header` zero bytes (32 for a message,
// 24 for an embedded message, 8 for attachments and recipients), then one
// 16-byte entry per value.
inline std::vector<std::uint8_t> property_stream(std::size_t header,
                                                 const std::vector<FixedValue>& values) {
    std::vector<std::uint8_t> out(header, 0);
    auto put = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    for (const FixedValue& v : values) {
        put(static_cast<std::uint32_t>(v.id) << 16 | v.type, 4);
        put(6, 4);
        put(v.value, 8);
    }
    return out;
}

}  // namespace corvel::testing
