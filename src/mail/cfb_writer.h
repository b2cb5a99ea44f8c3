// A small compound-file (MS-CFB version 3) writer: the reader side turns
// embedded Outlook messages into .msg files of their own with it, and tests
// build their fixtures with it. Streams below 4096 bytes go to the mini
// stream, larger ones to 512-byte sectors, as readers expect; the DIFAT is
// written when the FAT outgrows the header's 109 slots.
//
// Written here because no packaged library writes compound files (libgsf's
// writer needs a GObject output and cannot be bounded per call); the format
// part needed is small and exactly specified.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvel {

class CfbWriter {
public:
    // '/'-separated path from the root; parent storages are created as needed.
    // Adding the same path again replaces the data.
    void add_stream(const std::string& path, std::vector<std::uint8_t> data);
    void add_stream(const std::string& path, std::string_view data);
    void add_storage(const std::string& path);

    // Errors: a name longer than 31 UTF-16 units, an image beyond the
    // format's sector numbers.
    Result<std::vector<std::uint8_t>> build() const;
    Result<bool> write(const std::filesystem::path& path) const;

private:
    std::map<std::string, std::vector<std::uint8_t>> streams_;
    std::map<std::string, bool> storages_;
};

// Convenience encoders for property streams.
std::vector<std::uint8_t> utf16le(std::string_view utf8);
std::vector<std::uint8_t> bytes_of(std::string_view raw);

}  // namespace corvel
