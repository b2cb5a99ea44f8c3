#include "main/shard.h"

namespace corvel {

namespace {

std::optional<std::uint64_t> decimal(std::string_view text) {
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

}  // namespace

std::optional<Shard> parse_shard(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto k = decimal(text.substr(0, slash));
    auto n = decimal(text.substr(slash + 1));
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

}  // namespace corvel
