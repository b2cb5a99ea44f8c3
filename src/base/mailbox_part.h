// A mailbox too large for one machine is read by several shards, each
// taking one contiguous part of its messages in the order the mailbox is
// walked. Every shard walks the whole mailbox's index (no bodies, no
// attachments) and cuts it alike, so the parts meet without gaps or overlap
// and each item keeps the ordinal a run over the whole mailbox gives it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvel {

struct MailboxPart {
    std::uint64_t index = 1;  // 1-based
    std::uint64_t count = 1;

    bool operator==(const MailboxPart&) const = default;
};

// The walk positions [first, end) of `part`, for a mailbox of `positions`
// messages whose folders start at `folder_starts` (ascending walk
// positions). Each cut lies at the even share of the messages, moved to the
// nearest folder start when one is within a quarter of a part: folders stay
// whole where they are small beside a part, and a folder that holds most of
// the mailbox is still shared out evenly.
inline std::pair<std::uint64_t, std::uint64_t> part_positions(
    std::uint64_t positions, const std::vector<std::uint64_t>& folder_starts, MailboxPart part) {
    if (part.count <= 1 || part.index < 1 || part.index > part.count) return {0, positions};
    auto cut = [&](std::uint64_t j) -> std::uint64_t {
        if (j == 0) return 0;
        if (j >= part.count) return positions;
        const auto even =
            static_cast<std::uint64_t>(static_cast<unsigned __int128>(positions) * j / part.count);
        const std::uint64_t reach = positions / part.count / 4;
        std::uint64_t best = even;
        std::uint64_t best_distance = reach + 1;
        for (std::uint64_t start : folder_starts) {
            const std::uint64_t distance = start > even ? start - even : even - start;
            if (distance < best_distance) {
                best = start;
                best_distance = distance;
            }
        }
        return best;
    };
    // Evenly placed cuts lie a part apart and each moves by at most a
    // quarter of one, so they keep their order.
    const std::uint64_t first = cut(part.index - 1);
    const std::uint64_t end = std::max(cut(part.index), first);
    return {first, end};
}

}  // namespace corvel
