#include "base/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

namespace corvel {

namespace {

// OpenSSL 3 looks the algorithm up in its provider tables on every use of
// EVP_sha1() / EVP_md5(); an algorithm fetched once skips that lookup, which
// costs as much as hashing a short identifier. Fetched on first use (thread
// safe) and kept for the life of the process.
const EVP_MD* fetched(const char* name) {
    // Only digests of the default provider are used, so the library's
    // start-up reading of the system's configuration file and filling of
    // its legacy name tables with every cipher and digest (about a
    // millisecond, at every start that hashes a name) are left out.
    static const bool started =
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                                OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                            nullptr) == 1;
    if (!started) throw std::runtime_error("the hash library could not be started");
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) throw std::runtime_error(std::string(name) + " is not available");
    return md;
}

const EVP_MD* sha1_method() {
    static const EVP_MD* const md = fetched("SHA1");
    return md;
}

const EVP_MD* sha256_method() {
    static const EVP_MD* const md = fetched("SHA256");
    return md;
}

const EVP_MD* md5_method() {
    static const EVP_MD* const md = fetched("MD5");
    return md;
}

}  // namespace

void prepare_digests() {
    (void)sha1_method();
    (void)md5_method();
    (void)sha256_method();
}

struct Digest::Impl {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Digest::Digest(Algorithm algorithm) : impl_(std::make_unique<Impl>()) {
    const EVP_MD* method = algorithm == Algorithm::sha1 ? sha1_method() : sha256_method();
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), method, nullptr) != 1) {
        throw std::runtime_error(algorithm == Algorithm::sha1 ? "SHA-1 initialisation failed"
                                                              : "SHA-256 initialisation failed");
    }
}

Digest::~Digest() = default;

void Digest::update(std::string_view bytes) {
    EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size());
}

void Digest::update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size());
}

std::string Digest::hex_digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx.get(), out, &len);
    return to_hex({out, len});
}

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
std::string one_shot(const EVP_MD* md, const void* data, std::size_t size) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data, size, out, &len, md, nullptr);
    return to_hex({out, len});
}
}  // namespace

std::string sha1_hex(std::string_view bytes) {
    return one_shot(sha1_method(), bytes.data(), bytes.size());
}
std::string sha1_hex(std::span<const std::uint8_t> bytes) {
    return one_shot(sha1_method(), bytes.data(), bytes.size());
}
std::string md5_hex(std::string_view bytes) {
    return one_shot(md5_method(), bytes.data(), bytes.size());
}
std::string sha256_hex(std::string_view bytes) {
    return one_shot(sha256_method(), bytes.data(), bytes.size());
}
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    return one_shot(sha256_method(), bytes.data(), bytes.size());
}

}  // namespace corvel
