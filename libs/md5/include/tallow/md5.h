/*
 * tallow-md5: incremental MD5 message digest (RFC 1321) with a C interface.
 *
 * Usage: md5_init(&s); md5_append(&s, bytes, n) any number of times;
 * md5_finish(&s, digest) once. The state is caller-owned; the library keeps
 * no global state and allocates nothing, so distinct states may be used from
 * different threads at once (one state by one thread at a time).
 */
#ifndef TALLOW_MD5_H
#define TALLOW_MD5_H

#include <stdint.h>

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(TALLOW_MD5_BUILDING)
#define TALLOW_MD5_API __declspec(dllexport)
#else
#define TALLOW_MD5_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define TALLOW_MD5_API __attribute__((visibility("default")))
#else
#define TALLOW_MD5_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct md5_state {
    /* Message length in bits modulo 2^64, low word first. The number of bytes
     * waiting in `pending` is (bit_count[0] >> 3) % 64. */
    uint32_t bit_count[2];
    /* Chaining registers A, B, C, D. */
    uint32_t abcd[4];
    /* Bytes of the current incomplete 64-byte block. */
    uint8_t pending[64];
} md5_state;

/* Starts a new message; also resets a state that was used before. */
TALLOW_MD5_API void md5_init(md5_state* state);

/* Appends `nbytes` bytes from `data`. A zero or negative count appends
 * nothing (and `data` is not read). */
TALLOW_MD5_API void md5_append(md5_state* state, const uint8_t* data, int32_t nbytes);

/* Pads the message, appends its length and writes the 16-byte digest. */
TALLOW_MD5_API void md5_finish(md5_state* state, uint8_t digest[16]);

#ifdef __cplusplus
}
#endif

#endif /* TALLOW_MD5_H */
