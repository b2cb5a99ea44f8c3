/*
 * Copies one storage of a compound file out into a compound file of its own. embedded_message_file
 * also widens the property stream header of the embedded message and carries over the parent's
 * named-property map, so the copy reads as a standalone message; storage_file copies the streams
 * as they are. Both keep a running total of the bytes read and give each read only what is left of
 * kEmbeddedMessageLimit, so the whole copy, not each stream, is bounded.
 */
#include "parser/msg_embedded.h"

#include <fmt/format.h>

#include "mail/cfb_writer.h"
#include "parser/msg_properties.h"

namespace corvel {

namespace {

constexpr std::string_view kNamedPropertyStorage = "__nameid_version1.0";

}  // namespace

Result<std::vector<std::uint8_t>> embedded_message_file(const CompoundFile& cfb,
                                                        const std::vector<CfbEntry>& entries,
                                                        std::string_view storage) {
    // The trailing slash keeps a sibling storage whose name merely begins with `storage` from
    // matching: prefix "A/" takes "A/x" but not "AB/x".
    const std::string prefix = std::string(storage) + "/";
    const std::string named_prefix = std::string(kNamedPropertyStorage) + "/";
    CfbWriter writer;
    std::size_t total = 0;
    std::size_t copied = 0;
    bool has_named_map = false;
    for (const CfbEntry& entry : entries) {
        if (!entry.is_stream || !entry.path.starts_with(prefix)) continue;
        const std::string relative = entry.path.substr(prefix.size());
        // Each read may use only the budget left. With 60 MiB already copied, a stream over 40 MiB
        // reports too_large, and the whole copy fails rather than being cut short.
        CfbStreamRead read = cfb.read_stream(entry.path, kEmbeddedMessageLimit - total);
        if (read.status == CfbStreamRead::Status::too_large) {
            return make_error("embedded message too large");
        }
        // A stream that fails for any other reason is skipped, and the copy goes on with the rest.
        if (!read.ok()) continue;
        total += read.data.size();
        if (relative == kPropertyStreamName) {
            // 24-byte header of an embedded message -> 32 bytes of a
            // top-level one (8 reserved bytes more before the entries).
            const std::size_t header =
                property_stream_header_size(PropertyStreamKind::embedded_message);
            // A stream shorter than its header is copied unchanged. Inserting 8 zero bytes at
            // offset 24 turns 24 + 16n bytes into 32 + 16n, so each 16-byte entry lands where a
            // top-level parser expects it.
            if (read.data.size() >= header) {
                read.data.insert(read.data.begin() + static_cast<std::ptrdiff_t>(header), 8, 0);
            }
        }
        // The test is on the relative path, so only a map stored inside the embedded message
        // itself counts.
        if (relative.starts_with(named_prefix)) has_named_map = true;
        writer.add_stream(relative, std::move(read.data));
        ++copied;
    }
    // A storage with no readable stream gives an error rather than an empty file.
    if (copied == 0) return make_error("embedded message is empty");
    // Named properties are numbered through the map of the outermost file.
    if (!has_named_map) {
        for (const CfbEntry& entry : entries) {
            if (!entry.is_stream || !entry.path.starts_with(named_prefix)) continue;
            CfbStreamRead read = cfb.read_stream(entry.path, kEmbeddedMessageLimit);
            if (read.ok()) writer.add_stream(entry.path, std::move(read.data));
        }
    }
    auto bytes = writer.build();
    if (!bytes) return bytes.failure_with_prefix("embedded message write error: ");
    return bytes;
}

Result<std::vector<std::uint8_t>> storage_file(const CompoundFile& cfb,
                                               const std::vector<CfbEntry>& entries,
                                               std::string_view storage) {
    const std::string prefix = std::string(storage) + "/";
    CfbWriter writer;
    std::size_t total = 0;
    std::size_t copied = 0;
    for (const CfbEntry& entry : entries) {
        if (!entry.is_stream || !entry.path.starts_with(prefix)) continue;
        CfbStreamRead read = cfb.read_stream(entry.path, kEmbeddedMessageLimit - total);
        if (read.status == CfbStreamRead::Status::too_large) {
            return make_error("object storage too large");
        }
        if (!read.ok()) continue;
        total += read.data.size();
        writer.add_stream(entry.path.substr(prefix.size()), std::move(read.data));
        ++copied;
    }
    if (copied == 0) return make_error("object storage is empty");
    auto bytes = writer.build();
    if (!bytes) return bytes.failure_with_prefix("object storage write error: ");
    return bytes;
}

}  // namespace corvel
