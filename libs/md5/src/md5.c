/*
 * tallow-md5: the MD5 compression function of RFC 1321 behind a small,
 * fixed C interface.
 *
 * Written by hand on purpose rather than wrapping a crypto library: the
 * interface is defined exactly (the caller-visible md5_state layout with its
 * bit-count words, chaining registers and pending block, the signed byte
 * count that ignores non-positive values, the padding rule), and the library
 * must allocate nothing and keep no global state. No library offers exactly
 * that, and the algorithm is a page of code.
 *
 * Whole blocks are read straight from the caller's buffer when it is 4-byte
 * aligned on a little-endian host; otherwise a block is first copied into a
 * 64-byte local buffer.
 */
#include "tallow/md5.h"

#include <stddef.h>
#include <string.h>

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && defined(__GNUC__)
/* Reading the caller's bytes through a uint32_t lvalue would break the
 * aliasing rules; may_alias makes the in-place read well defined. */
typedef uint32_t __attribute__((may_alias)) md5_aliased_word;
#define TALLOW_MD5_IN_PLACE 1
#else
typedef uint32_t md5_aliased_word;
#define TALLOW_MD5_IN_PLACE 0
#endif

#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

#define MD5_ROTL(v, s) (((v) << (s)) | ((v) >> (32 - (s))))

#define MD5_STEP(f, a, b, c, d, k, t, s)                  \
    do {                                                  \
        (a) += f((b), (c), (d)) + x[(k)] + (uint32_t)(t); \
        (a) = MD5_ROTL((a), (s)) + (b);                   \
    } while (0)

/* Round 2 uses G(b, c, d) = (b & d) | (c & ~d). Its two halves have no bit
 * in common, so they can be added instead of or-ed: the half without b is
 * then computed while b is still being produced by the previous step. */
#define MD5_STEP_G(a, b, c, d, k, t, s)               \
    do {                                              \
        (a) += ((c) & ~(d)) + x[(k)] + (uint32_t)(t); \
        (a) += (b) & (d);                             \
        (a) = MD5_ROTL((a), (s)) + (b);               \
    } while (0)

static void md5_compress(uint32_t abcd[4], const md5_aliased_word* x) {
    uint32_t a = abcd[0];
    uint32_t b = abcd[1];
    uint32_t c = abcd[2];
    uint32_t d = abcd[3];

    /* Round 1: message words in order, rotations 7, 12, 17, 22. */
    MD5_STEP(MD5_F, a, b, c, d, 0, 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, 1, 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, 2, 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, 3, 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, 4, 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, 5, 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, 6, 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, 7, 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, 8, 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, 9, 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, 10, 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, 11, 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, 12, 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, 13, 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, 14, 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, 15, 0x49b40821, 22);

    /* Round 2: words (1 + 5i) mod 16, rotations 5, 9, 14, 20. */
    MD5_STEP_G(a, b, c, d, 1, 0xf61e2562, 5);
    MD5_STEP_G(d, a, b, c, 6, 0xc040b340, 9);
    MD5_STEP_G(c, d, a, b, 11, 0x265e5a51, 14);
    MD5_STEP_G(b, c, d, a, 0, 0xe9b6c7aa, 20);
    MD5_STEP_G(a, b, c, d, 5, 0xd62f105d, 5);
    MD5_STEP_G(d, a, b, c, 10, 0x02441453, 9);
    MD5_STEP_G(c, d, a, b, 15, 0xd8a1e681, 14);
    MD5_STEP_G(b, c, d, a, 4, 0xe7d3fbc8, 20);
    MD5_STEP_G(a, b, c, d, 9, 0x21e1cde6, 5);
    MD5_STEP_G(d, a, b, c, 14, 0xc33707d6, 9);
    MD5_STEP_G(c, d, a, b, 3, 0xf4d50d87, 14);
    MD5_STEP_G(b, c, d, a, 8, 0x455a14ed, 20);
    MD5_STEP_G(a, b, c, d, 13, 0xa9e3e905, 5);
    MD5_STEP_G(d, a, b, c, 2, 0xfcefa3f8, 9);
    MD5_STEP_G(c, d, a, b, 7, 0x676f02d9, 14);
    MD5_STEP_G(b, c, d, a, 12, 0x8d2a4c8a, 20);

    /* Round 3: words (5 + 3i) mod 16, rotations 4, 11, 16, 23. */
    MD5_STEP(MD5_H, a, b, c, d, 5, 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, 8, 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, 11, 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, 14, 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, 1, 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, 4, 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, 7, 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, 10, 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, 13, 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, 0, 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, 3, 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, 6, 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, 9, 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, 12, 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, 15, 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, 2, 0xc4ac5665, 23);

    /* Round 4: words 7i mod 16, rotations 6, 10, 15, 21. */
    MD5_STEP(MD5_I, a, b, c, d, 0, 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, 7, 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, 14, 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, 5, 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, 12, 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, 3, 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, 10, 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, 1, 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, 8, 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, 15, 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, 6, 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, 13, 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, 4, 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, 11, 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, 2, 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, 9, 0xeb86d391, 21);

    abcd[0] += a;
    abcd[1] += b;
    abcd[2] += c;
    abcd[3] += d;
}

/* Transforms one 64-byte block whose sixteen words are little-endian. */
static void md5_transform(uint32_t abcd[4], const uint8_t* block) {
    uint32_t copy[16];
#if TALLOW_MD5_IN_PLACE
    if (((uintptr_t)block & 3u) == 0) {
        md5_compress(abcd, (const md5_aliased_word*)(const void*)block);
        return;
    }
    memcpy(copy, block, sizeof copy);
#else
    for (int i = 0; i < 16; ++i) {
        const uint8_t* p = block + 4 * i;
        copy[i] = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
                  ((uint32_t)p[3] << 24);
    }
#endif
    md5_compress(abcd, copy);
}

void md5_init(md5_state* state) {
    state->bit_count[0] = 0;
    state->bit_count[1] = 0;
    state->abcd[0] = 0x67452301u;
    state->abcd[1] = 0xefcdab89u;
    state->abcd[2] = 0x98badcfeu;
    state->abcd[3] = 0x10325476u;
}

void md5_append(md5_state* state, const uint8_t* data, int32_t nbytes) {
    if (nbytes <= 0) {
        return;
    }
    const uint8_t* p = data;
    size_t left = (size_t)nbytes;
    size_t pending = (state->bit_count[0] >> 3) & 63u;

    const uint32_t old_low = state->bit_count[0];
    state->bit_count[1] += (uint32_t)nbytes >> 29;
    state->bit_count[0] += (uint32_t)nbytes << 3;
    if (state->bit_count[0] < old_low) {
        state->bit_count[1] += 1;
    }

    if (pending > 0) {
        const size_t take = left < 64 - pending ? left : 64 - pending;
        memcpy(state->pending + pending, p, take);
        if (pending + take < 64) {
            return;
        }
        md5_transform(state->abcd, state->pending);
        p += take;
        left -= take;
    }

    for (; left >= 64; p += 64, left -= 64) {
        md5_transform(state->abcd, p);
    }

    if (left > 0) {
        memcpy(state->pending, p, left);
    }
}

void md5_finish(md5_state* state, uint8_t digest[16]) {
    static const uint8_t padding[64] = {0x80};
    uint8_t length[8];
    for (int i = 0; i < 8; ++i) {
        length[i] = (uint8_t)(state->bit_count[i >> 2] >> ((i & 3) * 8));
    }
    /* 1 to 64 bytes, so that the pending block holds 56 bytes afterwards and
     * the 8 length bytes complete it. */
    const uint32_t bytes = (state->bit_count[0] >> 3) & 63u;
    md5_append(state, padding, (int32_t)(((55u - bytes) & 63u) + 1u));
    md5_append(state, length, 8);
    for (int i = 0; i < 16; ++i) {
        digest[i] = (uint8_t)(state->abcd[i >> 2] >> ((i & 3) * 8));
    }
}
