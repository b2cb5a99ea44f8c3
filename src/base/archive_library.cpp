/*
 * Fills the libarchive table once, on the first call from any thread, and hands every caller that
 * same table.
 */
#include "base/archive_library.h"

namespace corvel {

const NativeTable<ArchiveApi>& archive_library() {
    static const NativeTable<ArchiveApi> table = [] {
        NativeTable<ArchiveApi> t;
        CORVEL_NATIVE_LOAD(t, "libarchive.so.13", CORVEL_ARCHIVE_ENTRIES);
        return t;
    }();
    return table;
}

}  // namespace corvel
