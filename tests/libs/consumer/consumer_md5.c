/* Uses tallow-md5 from C: digest of "abc" fed in two pieces. */
#include <stdio.h>
#include <string.h>
#include <tallow/md5.h>

int main(void) {
    static const char expected[] = "900150983cd24fb0d6963f7d28e17f72";
    md5_state state;
    uint8_t digest[16];
    char hex[33];
    md5_init(&state);
    /* Appending "a" and then "bc" checks that a split input gives the digest of "abc" in one
       piece. */
    md5_append(&state, (const uint8_t*)"a", 1);
    md5_append(&state, (const uint8_t*)"bc", 2);
    md5_finish(&state, digest);
    for (int i = 0; i < 16; ++i) {
        /* Each byte becomes two lowercase hex digits at hex + 2i. A size of 3 leaves room for the
           NUL, which the next write overwrites, so hex ends as 32 digits and a terminator. */
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    if (strcmp(hex, expected) != 0) {
        printf("tallow-md5 consumer: got %s\n", hex);
        return 1;
    }
    puts("tallow-md5 consumer: ok");
    return 0;
}
