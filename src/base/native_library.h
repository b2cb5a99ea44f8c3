// Libraries opened when a run first needs them instead of linked into the
// program. Every library linked is loaded and relocated at each start, with
// all of its own dependencies, whether or not the run reads a file of its
// kind: the GLib family behind the compound-file and MIME readers, the
// archive and mailbox libraries together are some thirty shared objects.
// A run over a tree of PDFs, or over nothing, should not pay for them.
//
// A user of such a library lists the entry points it calls in an X-macro,
// keeps them in a table filled on first use (NativeTable below), and points
// each name at its table slot with a #define placed after the library's
// headers, so the code calling the library reads as before. The library's
// headers still give every type; the program no longer links the library,
// so a call that bypasses the table fails the build.
#pragma once

#include <dlfcn.h>

#include <string>

namespace corvel {

// Opens the shared library `soname` (the name the system's loader knows,
// e.g. "libgsf-1.so.114") for the life of the process; nullptr with
// `error` set when it cannot be opened. Never closed: the library's own
// state (types it registered, caches) lives until the process ends.
void* open_native_library(const char* soname, std::string& error);

// Looks `name` up in `library`; when it is missing, names it in `missing`.
template <class Fn>
bool find_native_entry(void* library, const char* name, Fn& entry, const char*& missing) {
    entry = reinterpret_cast<Fn>(::dlsym(library, name));
    if (entry == nullptr) missing = name;
    return entry != nullptr;
}

// A library's table of entry points, filled once: `error` is empty when
// every entry was found.
template <class Api>
struct NativeTable {
    Api api{};
    std::string error;
    bool ok() const { return error.empty(); }
};

}  // namespace corvel

// One table member per listed entry point, typed as the library declares it.
// The member is the name with a trailing underscore: the name itself is
// about to become a macro for the slot, and pasted tokens are not expanded
// before they are pasted.
#define CORVEL_NATIVE_MEMBER(name) decltype(&::name) name##_ = nullptr;
// Looks one listed entry point up; chained with && over the whole list.
#define CORVEL_NATIVE_FIND(name) \
    &&::corvel::find_native_entry(library, #name, native_table.api.name##_, native_missing)

// Opens `soname` and fills `table` with the entry points of the X-macro
// `entries`; on failure `table.error` says why.
#define CORVEL_NATIVE_LOAD(table, soname, entries)                                 \
    do {                                                                           \
        auto& native_table = (table);                                              \
        const char* native_missing = "";                                           \
        void* library = ::corvel::open_native_library(soname, native_table.error); \
        if (library != nullptr && !(true entries(CORVEL_NATIVE_FIND))) {           \
            native_table.error = std::string(soname) + " lacks the entry point " + \
                                 native_missing + " this program calls";           \
        }                                                                          \
    } while (false)
