// Splitting one tree between N runs that never talk to each other. Each run
// walks the whole tree, weighs every top-level file by its size, and makes
// the same plan: the files sorted largest first (ties by lineage id), each
// given to the shard with the fewest bytes so far (ties to the lowest
// number). The plan depends only on the files' paths below the input
// directory and their sizes, so every machine that sees the same tree
// computes it alike, and together the runs read every file exactly once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

struct Shard {
    std::uint64_t index = 1;  // K, 1-based
    std::uint64_t count = 1;  // N
};

// Plain decimal digits, as users and schedulers write them; nothing for
// anything else (signs, spaces, a value past 64 bits).
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// "K/N" with decimal K and N, 1 <= K <= N; nothing for anything else.
std::optional<Shard> parse_shard(std::string_view text);

// Whether the lineage id (hexadecimal digits) falls into the shard by its
// residue modulo N: for what costs no reading (files no reader takes,
// unreadable directories), which need a place but no share of the bytes.
bool in_shard(std::string_view lineage_id, const Shard& shard);

// A top-level file as the plan weighs it: its lineage id and size (0 when
// the size cannot be read: the file still lands on exactly one shard).
struct ShardCandidate {
    std::string id;
    std::uint64_t bytes = 0;
    // The parts of one mailbox share a group: no shard gets two of them
    // while another shard has none of them (each shard walks the index of
    // a mailbox it reads a part of, so two parts on one shard would cost
    // that walk twice and buy nothing).
    std::string group = {};
};

// Opening and dispatching a file costs something whatever its size; this
// much is added to every file's weight, so that many small files spread
// out too instead of piling onto the shard that holds a large one.
inline constexpr std::uint64_t kShardFileOverhead = 64 * 1024;

// The shard number (1..count) of each candidate, in the given order. A
// group never has more candidates than there are shards.
std::vector<std::uint64_t> plan_shards(const std::vector<ShardCandidate>& candidates,
                                       std::uint64_t count);

// How many parts a mailbox of `bytes` is cut into for `shards` shards: one
// per `split_bytes` begun, at most one per shard; 1 (not cut) unless it is
// larger than `split_bytes`.
std::uint64_t mailbox_parts(std::uint64_t bytes, std::uint64_t split_bytes, std::uint64_t shards);

}  // namespace corvel
