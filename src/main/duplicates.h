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
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "main/config.h"
#include "main/run_outputs.h"

namespace corvel {

class Indexer;
class IndexAccount;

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
    // The ids of the items marked as duplicates.
    std::set<std::string> duplicate_ids() const;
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
    // Small documents went to the index (and index.pending lists them).
    bool resent = false;
};

// Where the duplicate pass sends the small documents of --dedupe: each is
// counted in `account` until the index acknowledges it; `give_up` is asked
// while the index queue is full. No indexer: nothing is sent.
struct DuplicateIndexing {
    Indexer* indexer = nullptr;
    IndexAccount* account = nullptr;
    std::function<bool()> give_up;
};

// Duplicates whose small document the index has not acknowledged, one item
// id a line, kept in the output between runs: a run stopped (or refused)
// while it sent them leaves them for the next run over the output to send.
inline constexpr const char* kIndexPendingFile = "index.pending";
std::set<std::string> read_index_pending(const std::filesystem::path& output_root);
// Writes the list in one replace; an empty list removes the file.
Status write_index_pending(const std::filesystem::path& output_root,
                           const std::set<std::string>& ids);

// Decides the run's duplicates from its manifest and marks them: item.json
// gets "duplicate_of" (with `dedupe` also its content, chunks and
// attachment files go), with `dedupe` the index gets the marked document
// again under the same id (and so does every duplicate index.pending
// lists), and their chunk lines leave the export. Problems are printed and
// counted as output failures.
DuplicateCounts mark_duplicates(const RunConfig& config, RunOutputs& outputs,
                                FailureAccount& account, const DuplicateIndexing& index);

}  // namespace corvel
