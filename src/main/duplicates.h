// Duplicates within a run, decided once every item is written: items arrive
// in the order workers finish them, so only the whole run can tell which
// copy of a key has the smallest lineage id. The decision reads the
// manifest's item lines (a resumed run's included), marks every duplicate's
// item.json with its master, and with --dedupe makes it small.
//
// Families are decided on their head: a message or document heading a
// family (not itself attached to anything) is a duplicate when another
// family head of its key has a smaller id. The members of a duplicate
// family (attachments and what was read from them) are duplicates of the
// smallest kept copy of their own key; a member of a kept family is never a
// duplicate, so every family that is kept stays whole.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "main/config.h"
#include "main/run_outputs.h"

namespace corvel {

class Indexer;

class DuplicateFinder {
public:
    // One item with its key and family (hex, as the manifest holds them).
    // False, and nothing kept, when one of them is not of that form.
    bool add(std::string_view id, std::string_view key, std::string_view family_id);
    // Decides every item added; the items themselves are then let go.
    void decide();

    // The master of a duplicate; nothing for a kept item or one not added.
    std::optional<std::string> duplicate_of(std::string_view id) const;
    // Items marked as duplicates, and the keys they belong to.
    std::uint64_t duplicates() const { return masters_.size(); }
    std::uint64_t keys() const { return keys_; }

    using Id = std::array<std::uint8_t, 20>;
    using Key = std::array<std::uint8_t, 32>;

private:
    struct Entry {
        Id id;
        Id family;
        Key key;
    };
    struct Hash {
        template <std::size_t N>
        std::size_t operator()(const std::array<std::uint8_t, N>& a) const {
            std::size_t h = 0;
            for (std::size_t i = 0; i < sizeof(h); ++i) h = (h << 8) | a[i];
            return h;
        }
    };
    std::vector<Entry> entries_;
    std::unordered_map<Id, Id, Hash> masters_;
    std::uint64_t keys_ = 0;
};

struct DuplicateCounts {
    std::uint64_t duplicates = 0;
    std::uint64_t keys = 0;
};

// Decides the run's duplicates from its manifest and marks them: item.json
// gets "duplicate_of" (with `dedupe` also its content, chunks and
// attachment files go), the index gets the marked document again under the
// same id, and with `dedupe` their chunk lines leave the export. Problems
// are printed and counted as output failures.
DuplicateCounts mark_duplicates(const RunConfig& config, RunOutputs& outputs,
                                FailureAccount& account, Indexer* indexer);

}  // namespace corvel
