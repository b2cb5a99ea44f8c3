// A small compound-file (MS-CFB version 3) writer for building .msg and other
// compound-file fixtures in tests. Streams below 4096 bytes go to the mini
// stream, larger ones to 512-byte sectors, as readers expect.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::testing {

class CfbWriter {
public:
    // '/'-separated path from the root; parent storages are created as needed.
    // Adding the same path again replaces the data.
    void add_stream(const std::string& path, std::vector<std::uint8_t> data);
    void add_stream(const std::string& path, std::string_view data);
    void add_storage(const std::string& path);

    std::vector<std::uint8_t> build() const;
    void write(const std::filesystem::path& path) const;

private:
    std::map<std::string, std::vector<std::uint8_t>> streams_;
    std::map<std::string, bool> storages_;
};

// Convenience encoders for property streams.
std::vector<std::uint8_t> utf16le(std::string_view utf8);
std::vector<std::uint8_t> bytes_of(std::string_view raw);

// Builds a .msg-like property stream name: "__substg1.0_" + id + type.
inline std::string prop(std::string_view id, std::string_view type) {
    return "__substg1.0_" + std::string(id) + std::string(type);
}

}  // namespace corvel::testing
