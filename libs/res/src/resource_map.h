// The table operations of ResourceRepository, written over any ordered map
// type so that the "table full" path can be exercised with a small allocator.
#ifndef TALLOW_RES_RESOURCE_MAP_H
#define TALLOW_RES_RESOURCE_MAP_H

#include <stdexcept>
#include <string>
#include <utility>

#include "tallow/resource_repository.h"

namespace Tallow::Resources::detail {

// The stored value under `key`, or nullptr.
template <class Map>
const Resource* find_resource(const Map& map, const std::string& key) {
    auto it = map.lower_bound(key);
    if (it != map.end() && !map.key_comp()(key, it->first)) {
        return &it->second;
    }
    return nullptr;
}

// Inserts `key` with a zeroed value when absent, then stores `resource`.
template <class Map>
void add_resource(Map& map, std::string key, const Resource& resource) {
    auto it = map.lower_bound(key);
    if (it == map.end() || map.key_comp()(key, it->first)) {
        if (map.size() >= map.max_size()) {
            throw std::length_error("map/set too long");
        }
        it = map.emplace_hint(it, std::move(key), Resource{});
    }
    it->second = resource;
}

}  // namespace Tallow::Resources::detail

#endif  // TALLOW_RES_RESOURCE_MAP_H
