// --shard K/N: this run takes only the top-level files whose lineage id,
// read as a 160-bit number, is congruent to K-1 modulo N. N runs with
// K = 1..N over the same tree split it without talking to each other,
// because the id depends only on the file's path below the input directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvel {

struct Shard {
    std::uint64_t index = 1;  // K, 1-based
    std::uint64_t count = 1;  // N
};

// "K/N" with decimal K and N, 1 <= K <= N; nothing for anything else.
std::optional<Shard> parse_shard(std::string_view text);

// Whether the lineage id (hexadecimal digits) falls into the shard.
bool in_shard(std::string_view lineage_id, const Shard& shard);

}  // namespace corvel
