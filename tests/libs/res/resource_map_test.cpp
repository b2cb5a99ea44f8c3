// The table operations behind ResourceRepository, over a map whose
// allocator admits only a few nodes, so that the "table full" path runs.
#include "resource_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using Tallow::Resources::Resource;
namespace detail = Tallow::Resources::detail;

// Allocation goes through std::allocator, but max_size reports 2 for every rebound type. The map's
// max_size then allows only two nodes, so the third distinct key takes the full-table path.
template <class T>
struct TwoNodeAllocator {
    using value_type = T;
    TwoNodeAllocator() = default;
    // This converting constructor and the always-true operator== let the map rebind the allocator
    // to its node type and treat any two instances as interchangeable, since they carry no state.
    template <class U>
    TwoNodeAllocator(const TwoNodeAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) { std::allocator<T>{}.deallocate(p, n); }
    std::size_t max_size() const { return 2; }
    template <class U>
    bool operator==(const TwoNodeAllocator<U>&) const {
        return true;
    }
};

using SmallMap = std::map<std::string, Resource, std::less<std::string>,
                          TwoNodeAllocator<std::pair<const std::string, Resource>>>;

TEST(ResourceMap, FullTableRejectsNewKeysButStillReplaces) {
    SmallMap map;
    const char a[] = "a";
    detail::add_resource(map, "one", Resource{a, 1});
    detail::add_resource(map, "two", Resource{a, 2});
    ASSERT_EQ(map.size(), map.max_size());
    try {
        // A third distinct key would need a node beyond max_size. add_resource is expected to
        // throw std::length_error and to leave both the size and the missing key unchanged.
        detail::add_resource(map, "three", Resource{a, 3});
        FAIL() << "expected std::length_error";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "map/set too long");
    }
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(detail::find_resource(map, "three"), nullptr);
    // An existing key needs no new node.
    detail::add_resource(map, "one", Resource{a, 11});
    ASSERT_NE(detail::find_resource(map, "one"), nullptr);
    EXPECT_EQ(detail::find_resource(map, "one")->size, 11u);
}

TEST(ResourceMap, FindsOnlyExactKeys) {
    std::map<std::string, Resource> map;
    const char a[] = "a";
    detail::add_resource(map, "b", Resource{a, 1});
    detail::add_resource(map, "bb", Resource{a, 2});
    // The empty key, a smaller neighbour, a prefix, an extension and a larger key all miss. Only
    // "b" and "bb" match exactly.
    for (const char* absent : {"", "a", "ba", "bbb", "c"}) {
        EXPECT_EQ(detail::find_resource(map, absent), nullptr) << absent;
    }
    EXPECT_EQ(detail::find_resource(map, "bb")->size, 2u);
}

}  // namespace
