#include "base/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace corvel {

struct Sha1::Impl {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha1::Sha1() : impl_(std::make_unique<Impl>()) {
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("SHA-1 initialisation failed");
    }
}

Sha1::~Sha1() = default;

void Sha1::update(std::string_view bytes) {
    EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size());
}

void Sha1::update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size());
}

std::string Sha1::hex_digest() {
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
    return one_shot(EVP_sha1(), bytes.data(), bytes.size());
}
std::string sha1_hex(std::span<const std::uint8_t> bytes) {
    return one_shot(EVP_sha1(), bytes.data(), bytes.size());
}
std::string md5_hex(std::string_view bytes) {
    return one_shot(EVP_md5(), bytes.data(), bytes.size());
}

}  // namespace corvel
