#include "base/native_library.h"

namespace corvel {

void* open_native_library(const char* soname, std::string& error) {
    // The entry points the program calls are looked up one by one when
    // the table is filled, so a missing one shows then; the library's own
    // references bind lazily, as they did when it was linked (binding all
    // of them now would touch pages a run never uses). RTLD_LOCAL: the
    // names are looked up through this handle only.
    void* library = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        error = std::string(soname) + " could not be loaded: " + (why ? why : "unknown error");
    }
    return library;
}

}  // namespace corvel
