// An embedded message (attach method 5) lives inside its parent .msg as the
// storage "__substg1.0_3701000D" of an attachment. Copied out with the
// parent's named-property map into a compound file of its own, and its
// property stream header widened from the embedded 24 bytes to the 32 of a
// top-level message, it is an ordinary .msg file that any reader opens.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/cfb.h"
#include "base/result.h"

namespace corvel {

inline constexpr std::string_view kEmbeddedMessageStorage = "__substg1.0_3701000D";
// Embedded messages larger than this are not copied out.
inline constexpr std::size_t kEmbeddedMessageLimit = 100u << 20;

// `storage` is the path of the embedded message's storage. Errors:
// "embedded message is empty", "embedded message too large",
// "embedded message write error: {}".
Result<std::vector<std::uint8_t>> embedded_message_file(const CompoundFile& cfb,
                                                        const std::vector<CfbEntry>& entries,
                                                        std::string_view storage);

// Every stream below `storage`, copied into a compound file of its own
// (an Office document kept as an OLE object in a message is such a
// storage). Errors: "object storage is empty", "object storage too large",
// "object storage write error: {}".
Result<std::vector<std::uint8_t>> storage_file(const CompoundFile& cfb,
                                               const std::vector<CfbEntry>& entries,
                                               std::string_view storage);

}  // namespace corvel
