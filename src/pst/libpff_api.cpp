/*
 * Builds the libpff entry table once, on first call, and returns that same table afterwards.
 */
#include "pst/libpff_api.h"

namespace corvel {

const NativeTable<PffApi>& pff_library() {
    static const NativeTable<PffApi> table = [] {
        NativeTable<PffApi> t;
        CORVEL_NATIVE_LOAD(t, "libpff.so.1", CORVEL_PFF_ENTRIES);
        return t;
    }();
    return table;
}

}  // namespace corvel
