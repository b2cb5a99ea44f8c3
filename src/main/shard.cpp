#include "main/shard.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <set>
#include <utility>

namespace corvel {

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

std::optional<Shard> parse_shard(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto k = parse_decimal(text.substr(0, slash));
    auto n = parse_decimal(text.substr(slash + 1));
    if (!k || !n || *k < 1 || *k > *n) return std::nullopt;
    return Shard{*k, *n};
}

bool in_shard(std::string_view lineage_id, const Shard& shard) {
    // Horner's rule over the hex digits; 128-bit steps cannot overflow for
    // any 64-bit modulus.
    unsigned __int128 rest = 0;
    for (char c : lineage_id) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            continue;
        rest = (rest * 16 + digit) % shard.count;
    }
    return rest == shard.index - 1;
}

std::vector<std::uint64_t> plan_shards(const std::vector<ShardCandidate>& candidates,
                                       std::uint64_t count) {
    std::vector<std::uint64_t> shard_of(candidates.size(), 1);
    if (count <= 1 || candidates.empty()) return shard_of;
    auto weight = [&](std::size_t i) {
        const std::uint64_t bytes = candidates[i].bytes;
        return bytes > UINT64_MAX - kShardFileOverhead ? UINT64_MAX : bytes + kShardFileOverhead;
    };
    std::vector<std::size_t> order(candidates.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const std::uint64_t wa = weight(a), wb = weight(b);
        if (wa != wb) return wa > wb;
        return candidates[a].id < candidates[b].id;
    });
    // Every weight is above zero, so an empty shard is taken only when no
    // lower-numbered one is empty: shards beyond the number of files never
    // get one and need no slot.
    const std::uint64_t used = std::min<std::uint64_t>(count, candidates.size());
    using Slot = std::pair<std::uint64_t, std::uint64_t>;  // bytes so far, shard number
    std::priority_queue<Slot, std::vector<Slot>, std::greater<>> least;
    for (std::uint64_t k = 1; k <= used; ++k) least.emplace(0, k);
    // Shards that hold a candidate of each group.
    std::set<std::pair<std::string_view, std::uint64_t>> holding;
    std::vector<Slot> passed;
    for (std::size_t i : order) {
        const std::string_view group = candidates[i].group;
        // The least-loaded shard that holds none of the group yet; there is
        // one, since a group has no more candidates than shards in use.
        while (!group.empty() && least.size() > 1 && holding.count({group, least.top().second})) {
            passed.push_back(least.top());
            least.pop();
        }
        auto [load, k] = least.top();
        least.pop();
        for (const Slot& slot : passed) least.push(slot);
        passed.clear();
        if (!group.empty()) holding.emplace(group, k);
        shard_of[i] = k;
        const std::uint64_t w = weight(i);
        least.emplace(load > UINT64_MAX - w ? UINT64_MAX : load + w, k);
    }
    return shard_of;
}

std::uint64_t mailbox_parts(std::uint64_t bytes, std::uint64_t split_bytes, std::uint64_t shards) {
    if (shards <= 1 || split_bytes == 0 || bytes <= split_bytes) return 1;
    const std::uint64_t parts = bytes / split_bytes + (bytes % split_bytes != 0 ? 1 : 0);
    return std::min(parts, shards);
}

}  // namespace corvel
