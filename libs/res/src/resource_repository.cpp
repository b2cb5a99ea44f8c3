#include "tallow/resource_repository.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "resource_map.h"

namespace Tallow::Resources {

static_assert(sizeof(Resource) == 2 * sizeof(void*), "a resource is two machine words");

namespace {

// What every failed lookup returns; both words zero.
constinit const Resource kEmptyResource{};

}  // namespace

// A mutex and a flag rather than std::call_once: libstdc++ builds call_once
// on pthread_once, and some pthread_once implementations (ThreadSanitizer's
// among them) never reset the flag when the callable throws, so the retry
// after a failed registration would hang.
struct ResourceRepository::Impl {
    std::map<std::string, Resource> table;  // std::less: byte-wise order
    std::mutex populate_mutex;
    std::atomic<bool> populated{false};
};

ResourceRepository::ResourceRepository() : impl_(std::make_unique<Impl>()) {}

ResourceRepository::~ResourceRepository() = default;

const Resource& ResourceRepository::GetResource(const char* name) {
    Impl& impl = *impl_;
    if (!impl.populated.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> lock(impl.populate_mutex, std::defer_lock);
        try {
            lock.lock();
        } catch (const std::system_error&) {
            // Without the lock the exactly-once promise cannot be kept.
            std::abort();
        }
        if (!impl.populated.load(std::memory_order_relaxed)) {
            // A throw leaves the flag unset, so the next caller tries again.
            RegisterResources();
            impl.populated.store(true, std::memory_order_release);
        }
    }
    const Resource* found = detail::find_resource(impl.table, std::string(name));
    return found != nullptr ? *found : kEmptyResource;
}

void ResourceRepository::AddResource(const char* name, const Resource& resource) {
    detail::add_resource(impl_->table, std::string(name), resource);
}

}  // namespace Tallow::Resources
