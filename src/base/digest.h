// SHA-1, SHA-256 and MD5 through OpenSSL's EVP interface, written out as
// lowercase hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace corvel {

// Incremental SHA-1, so identifiers can be fed piece by piece without
// building a concatenated string.
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    void update(std::string_view bytes);
    void update(std::span<const std::uint8_t> bytes);
    std::string hex_digest();  // finalises; the object is then spent

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Incremental SHA-256, for content digests fed from files and fields.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    void update(std::span<const std::uint8_t> bytes);
    std::string hex_digest();  // finalises; the object is then spent

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Looks the algorithms up once; called before threads start (later calls
// find them ready). Throws std::runtime_error when OpenSSL lacks one.
void prepare_digests();

std::string sha1_hex(std::string_view bytes);
std::string sha1_hex(std::span<const std::uint8_t> bytes);
std::string md5_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace corvel
