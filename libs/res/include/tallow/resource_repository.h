// tallow-res: a name-to-resource table filled once, lazily, by a derived
// class and then queried by name.
//
// A program derives from ResourceRepository and implements
// RegisterResources(), which calls AddResource() once per resource. The first
// GetResource() call runs RegisterResources() exactly once, however many
// threads call at the same time; if it throws, the exception reaches that
// caller and the next GetResource() tries again. Lookups after that are
// read-only and may run in parallel.
#ifndef TALLOW_RESOURCE_REPOSITORY_H
#define TALLOW_RESOURCE_REPOSITORY_H

#include <cstddef>
#include <memory>

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(TALLOW_RES_BUILDING)
#define TALLOW_RES_API __declspec(dllexport)
#else
#define TALLOW_RES_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define TALLOW_RES_API __attribute__((visibility("default")))
#else
#define TALLOW_RES_API
#endif

namespace Tallow {
namespace Resources {

// Two machine words that the repository stores and hands back unchanged; it
// never looks inside. A failed lookup returns a resource with both zero.
struct Resource {
    const void* data = nullptr;
    std::size_t size = 0;
};

class TALLOW_RES_API ResourceRepository {
public:
    ResourceRepository();
    virtual ~ResourceRepository();

    ResourceRepository(const ResourceRepository&) = delete;
    ResourceRepository& operator=(const ResourceRepository&) = delete;

    // Runs RegisterResources() if it has not completed yet, then returns the
    // resource registered under `name` (a NUL-terminated byte string, compared
    // byte-wise, case-sensitive), or the shared empty resource. The reference
    // stays valid for the life of the repository.
    const Resource& GetResource(const char* name);

protected:
    // Registers every resource of the program with AddResource().
    virtual void RegisterResources() = 0;

    // Stores a copy of `resource` under a copy of `name`; a second
    // registration under the same name replaces the value. Takes no lock: call
    // it only from RegisterResources() or before the repository is shared
    // between threads. Throws std::length_error("map/set too long") when the
    // table is full, std::bad_alloc when memory runs out (the table is then
    // unchanged).
    void AddResource(const char* name, const Resource& resource);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Resources
}  // namespace Tallow

#endif  // TALLOW_RESOURCE_REPOSITORY_H
