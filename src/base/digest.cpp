/*
 * Computes SHA-1, SHA-256 and MD5 digests with nettle and writes them as lowercase hex. Digest
 * holds one nettle context behind a pointer to Impl, chosen at construction; update feeds it any
 * number of times and hex_digest finalises it. The free functions instead build a context on the
 * stack through the one_shot template. Every path ends in to_hex.
 */
#include "base/digest.h"

#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include <array>
#include <variant>

namespace corvel {

// Nettle rather than OpenSSL's libcrypto: the same SHA instructions where
// the processor has them, no set-up and no provider lookup per digest, and a
// library about a tenth the size to load, which every run pays at start.

struct Digest::Impl {
    // Only the alternative emplaced by the constructor is ever active; update and hex_digest pick
    // their nettle calls by testing for it.
    std::variant<sha1_ctx, sha256_ctx> ctx;
};

// Any algorithm other than sha1 gets SHA-256.
Digest::Digest(Algorithm algorithm) : impl_(std::make_unique<Impl>()) {
    if (algorithm == Algorithm::sha1) {
        sha1_init(&impl_->ctx.emplace<sha1_ctx>());
    } else {
        sha256_init(&impl_->ctx.emplace<sha256_ctx>());
    }
}

// Defaulted here, where Impl is complete, because unique_ptr must see the full type to destroy it.
Digest::~Digest() = default;

void Digest::update(std::string_view bytes) {
    // Views the characters as bytes without copying them.
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Digest::update(std::span<const std::uint8_t> bytes) {
    if (auto* sha1 = std::get_if<sha1_ctx>(&impl_->ctx)) {
        sha1_update(sha1, bytes.size(), bytes.data());
    } else {
        sha256_update(&std::get<sha256_ctx>(impl_->ctx), bytes.size(), bytes.data());
    }
}

// The output array's size fixes the hex length: 40 digits for SHA-1, 64 for SHA-256.
std::string Digest::hex_digest() {
    if (auto* sha1 = std::get_if<sha1_ctx>(&impl_->ctx)) {
        std::array<std::uint8_t, SHA1_DIGEST_SIZE> out{};
        sha1_digest(sha1, out.size(), out.data());
        return to_hex(out);
    }
    std::array<std::uint8_t, SHA256_DIGEST_SIZE> out{};
    sha256_digest(&std::get<sha256_ctx>(impl_->ctx), out.size(), out.data());
    return to_hex(out);
}

// Each byte becomes two digits, high nibble first: 0xA7 gives "a7". The output is twice the
// input's length, and empty input gives an empty string.
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

namespace {

std::span<const std::uint8_t> as_span(std::string_view bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// One digest of `bytes` with one of nettle's algorithms, given by its three
// functions and its size.
template <class Context, std::size_t Size>
std::string one_shot(std::span<const std::uint8_t> bytes, void (*init)(Context*),
                     void (*update)(Context*, std::size_t, const std::uint8_t*),
                     void (*digest)(Context*, std::size_t, std::uint8_t*)) {
    // The context lives on the stack, so a one-shot digest makes no heap allocation for it.
    Context context;
    init(&context);
    update(&context, bytes.size(), bytes.data());
    std::array<std::uint8_t, Size> out{};
    digest(&context, out.size(), out.data());
    return to_hex(out);
}

}  // namespace

std::string sha1_hex(std::span<const std::uint8_t> bytes) {
    return one_shot<sha1_ctx, SHA1_DIGEST_SIZE>(bytes, &sha1_init, &sha1_update, &sha1_digest);
}
std::string sha1_hex(std::string_view bytes) { return sha1_hex(as_span(bytes)); }

std::string md5_hex(std::string_view bytes) {
    return one_shot<md5_ctx, MD5_DIGEST_SIZE>(as_span(bytes), &md5_init, &md5_update, &md5_digest);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    return one_shot<sha256_ctx, SHA256_DIGEST_SIZE>(bytes, &sha256_init, &sha256_update,
                                                    &sha256_digest);
}
std::string sha256_hex(std::string_view bytes) { return sha256_hex(as_span(bytes)); }

}  // namespace corvel
