#include "base/native_library.h"

namespace corvel {

void* open_native_library(const char* soname, std::string& error) {
    // RTLD_NOW: a missing symbol shows here, on the thread that prepares
    // the readers, not as a crash in the middle of a file. RTLD_LOCAL: the
    // names are looked up through this handle only.
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        error = std::string(soname) + " could not be loaded: " + (why ? why : "unknown error");
    }
    return library;
}

}  // namespace corvel
