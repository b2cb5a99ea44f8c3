// hierarchy.manifest.jsonl: one compact JSON line per node of the containment
// tree (parsed inputs, expanded archives, items), each id written once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "output/buffered_writer.h"

namespace corvel {

struct HierarchyRecord {
    std::string id, root_id;
    std::optional<std::string> parent_id;  // null in the line when absent
    std::string kind, name, source_path, relationship_type;
    std::uint32_t depth = 0;
    std::string status;
    // Items only, each left out of the line when unset: the key copies of
    // the item share, the family it belongs to, and its folder relative to
    // the output root (empty when no folders are written). The duplicates
    // of a run are decided from these lines, so a resumed run decides them
    // with the items of the run it continues.
    std::optional<std::string> dedupe_key, family_id, item_dir;
};

// The set of ids already written. Lineage ids are 40 hex digits, held as
// their 20 bytes in an open-addressing table (about 30 bytes per id instead
// of well over 100 for a set of strings), since a large mailbox run writes
// one id per message; any other text goes to an ordinary set.
class WrittenIds {
public:
    // True when `id` was not there before.
    bool insert(std::string_view id);
    bool contains(std::string_view id) const;
    std::size_t size() const { return digest_count_ + others_.size(); }

private:
    using Digest = std::array<std::uint8_t, 20>;
    void grow();
    bool insert_digest(const Digest& digest);

    std::vector<Digest> slots_;
    std::vector<bool> used_;
    std::size_t digest_count_ = 0;
    std::unordered_set<std::string> others_;
};

class HierarchyManifest {
public:
    // Creates or truncates the file; the error is the system's description.
    static Result<HierarchyManifest> create(const std::filesystem::path& path);
    // Keeps the first `keep` bytes of an existing manifest (whole lines, as
    // recorded when they were flushed), counts their ids as written and
    // reports each to `each_id`, and appends after them.
    static Result<HierarchyManifest> reopen(const std::filesystem::path& path, std::uint64_t keep,
                                            const std::function<void(const std::string&)>& each_id);

    // Writes the record's line unless its id was written before (then
    // nothing is written and the result is ok). The id counts as written
    // only once its whole line was taken by the writer. Errors: "hierarchy record serialize error:
    // {}", "hierarchy record write error: {}".
    Status write_hierarchy_record(const HierarchyRecord& record);
    Status flush() { return writer_.flush(); }
    Result<std::uint64_t> flushed_size() { return writer_.flushed_size(); }

private:
    explicit HierarchyManifest(BufferedWriter writer) : writer_(std::move(writer)) {}

    BufferedWriter writer_;
    WrittenIds written_;
};

// The manifest name of an item node: its subject trimmed of whitespace, or
// "{item_type}_{ordinal}" when that leaves nothing.
std::string item_node_name(std::string_view subject, std::string_view item_type,
                           std::uint64_t ordinal);

// The line of one record without its "\n", for callers that need the text.
std::string hierarchy_record_json(const HierarchyRecord& record);

}  // namespace corvel
