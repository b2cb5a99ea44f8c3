// Uses tallow-res the way a program would: derive, register, look up.
#include <tallow/resource_repository.h>

#include <cstdio>
#include <cstring>

namespace {

const char kGreeting[] = "hello";

// The derived class only supplies RegisterResources, and the lookups below go through the base's
// GetResource.
class Strings : public Tallow::Resources::ResourceRepository {
protected:
    void RegisterResources() override {
        // The size is 5, from strlen, so the NUL is not counted.
        AddResource("greeting", Tallow::Resources::Resource{kGreeting, std::strlen(kGreeting)});
    }
};

}  // namespace

int main() {
    Strings strings;
    const Tallow::Resources::Resource& found = strings.GetResource("greeting");
    const Tallow::Resources::Resource& missing = strings.GetResource("farewell");
    // data is compared by pointer, so the entry must refer to kGreeting itself. An unregistered
    // name must give a null pointer with size 0.
    if (found.data != kGreeting || found.size != 5 || missing.data != nullptr ||
        missing.size != 0) {
        std::puts("tallow-res consumer: wrong lookup result");
        return 1;
    }
    std::puts("tallow-res consumer: ok");
    return 0;
}
