// SHA-1, SHA-256 and MD5, written out as lowercase hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace corvel {

// An incremental digest, so identifiers and contents can be fed piece by
// piece without building a concatenated string.
class Digest {
public:
    enum class Algorithm { sha1, sha256 };

    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(std::string_view bytes);
    void update(std::span<const std::uint8_t> bytes);
    std::string hex_digest();  // finalises; the object is then spent

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// SHA-1 names work items and chunks; SHA-256 digests contents and fields.
class Sha1 : public Digest {
public:
    Sha1() : Digest(Algorithm::sha1) {}
};

class Sha256 : public Digest {
public:
    Sha256() : Digest(Algorithm::sha256) {}
};

std::string sha1_hex(std::string_view bytes);
std::string sha1_hex(std::span<const std::uint8_t> bytes);
std::string md5_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace corvel
