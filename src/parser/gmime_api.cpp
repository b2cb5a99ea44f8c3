/*
 * Opens the GMime table once, on the first call, and returns that same table ever after.
 */
#include "parser/gmime_api.h"

namespace corvel {

const NativeTable<GMimeApi>& gmime_library() {
    static const NativeTable<GMimeApi> table = [] {
        NativeTable<GMimeApi> t;
        CORVEL_NATIVE_LOAD(t, "libgmime-3.0.so.0", CORVEL_GMIME_ENTRIES);
        return t;
    }();
    return table;
}

}  // namespace corvel
