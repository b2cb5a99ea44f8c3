/*
 * Checks that a struct of function pointers, generated from an X-macro list of entry points, is
 * filled by looking each name up in a shared library, and that a missing entry point or library
 * gives an error naming the library.
 */
#include "base/native_library.h"

#include <gtest/gtest.h>

#include <cstring>

// Declared for its type only: no library defines it.
extern "C" int corvel_test_entry_no_library_has(const char*);

namespace corvel {
namespace {

// Each list applies X to every name; the member macro adds one pointer per name, reached as name_.
#define PRESENT_ENTRIES(X) X(strlen) X(strcmp)
#define ABSENT_ENTRIES(X) X(strlen) X(corvel_test_entry_no_library_has)

struct Present {
    PRESENT_ENTRIES(CORVEL_NATIVE_MEMBER)
};
struct Absent {
    ABSENT_ENTRIES(CORVEL_NATIVE_MEMBER)
};

TEST(NativeLibrary, FillsEveryListedEntryPoint) {
    NativeTable<Present> table;
    CORVEL_NATIVE_LOAD(table, "libc.so.6", PRESENT_ENTRIES);
    ASSERT_TRUE(table.ok()) << table.error;
    EXPECT_EQ(table.api.strlen_("four"), 4u);
    EXPECT_LT(table.api.strcmp_("a", "b"), 0);
}

TEST(NativeLibrary, AMissingEntryPointOrLibraryIsAnErrorNamingTheLibrary) {
    NativeTable<Absent> absent_entry;
    CORVEL_NATIVE_LOAD(absent_entry, "libc.so.6", ABSENT_ENTRIES);
    EXPECT_EQ(absent_entry.error,
              "libc.so.6 lacks the entry point corvel_test_entry_no_library_has this program "
              "calls");

    NativeTable<Present> absent_library;
    CORVEL_NATIVE_LOAD(absent_library, "libcorvel-no-such-library.so.9", PRESENT_ENTRIES);
    EXPECT_FALSE(absent_library.ok());
    EXPECT_EQ(absent_library.error.rfind("libcorvel-no-such-library.so.9 could not be loaded: ", 0),
              0u)
        << absent_library.error;
    // A library that fails to load leaves the pointers null.
    EXPECT_EQ(absent_library.api.strlen_, nullptr);
}

}  // namespace
}  // namespace corvel
