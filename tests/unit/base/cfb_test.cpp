// The fixture writer must produce files the shared compound-file reader
// (libgsf) reads back exactly, including the mini-stream cutoff.
#include "base/cfb.h"

#include <gtest/gtest.h>

#include "cfb_writer.h"

namespace corvel {
namespace {

using testing::CfbWriter;

// Deterministic bytes for each stream; a new seed per stream makes a read of the wrong stream or
// offset fail the comparison.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    // Byte i is (seed + 7i + i/251) mod 256: for seed 1, byte 0 is 1 and byte 256 is 2, so the
    // pattern does not repeat every 256 bytes.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return v;
}

TEST(CfbWriter, RoundTripsThroughTheSharedReader) {
    CfbWriter w;
    // 4095 and 4096 straddle the standard 4096-byte mini-stream cutoff, and slashes place streams
    // inside storages.
    const std::vector<std::pair<std::string, std::size_t>> streams = {
        {"empty", 0},   {"tiny", 1},          {"mini_edge", 4095},        {"big_edge", 4096},
        {"big", 70000}, {"store/inner", 100}, {"store/deeper/leaf", 5000}};
    std::uint8_t seed = 1;
    for (const auto& [path, size] : streams) w.add_stream(path, pattern(size, seed++));
    w.add_storage("empty_storage");

    auto cfb = CompoundFile::open_memory(w.build());
    ASSERT_TRUE(cfb.ok()) << cfb.error();
    seed = 1;
    for (const auto& [path, size] : streams) {
        CfbStreamRead read = cfb->read_stream(path);
        ASSERT_TRUE(read.ok()) << path << ": " << read.reason;
        EXPECT_EQ(read.data, pattern(size, seed++)) << path;
    }
    bool saw_empty_storage = false;
    for (const CfbEntry& e : cfb->entries()) {
        if (e.path == "empty_storage") saw_empty_storage = !e.is_stream;
    }
    EXPECT_TRUE(saw_empty_storage);
    // "store" exists only as a storage above its streams, so it must not read as a stream.
    EXPECT_FALSE(cfb->has_stream("store"));
    EXPECT_TRUE(cfb->has_stream("store/deeper/leaf"));
}

TEST(CfbWriter, ManyEntriesInOneStorage) {
    CfbWriter w;
    for (int i = 0; i < 300; ++i) w.add_stream("s/n" + std::to_string(i), std::to_string(i));
    auto cfb = CompoundFile::open_memory(w.build());
    ASSERT_TRUE(cfb.ok()) << cfb.error();
    // The 300 streams plus the storage "s" holding them.
    EXPECT_EQ(cfb->entries().size(), 301u);
    auto read = cfb->read_stream("s/n257");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(std::string(read.data.begin(), read.data.end()), "257");
}

// Past 109 FAT sectors (about 7 MB) the FAT is listed in DIFAT sectors.
TEST(CfbWriter, LargeImagesUseTheDifat) {
    CfbWriter w;
    // 9 MiB is 18432 sectors of 512 bytes; at 128 entries per FAT sector that needs 144 FAT
    // sectors, more than 109.
    const std::vector<std::uint8_t> big = pattern(9u << 20, 3);
    w.add_stream("a/big", big);
    w.add_stream("small", "x");
    auto cfb = CompoundFile::open_memory(w.build());
    ASSERT_TRUE(cfb.ok()) << cfb.error();
    auto read = cfb->read_stream("a/big");
    ASSERT_TRUE(read.ok()) << read.reason;
    EXPECT_EQ(read.data, big);
    EXPECT_TRUE(cfb->read_stream("small").ok());

    // Names beyond 31 UTF-16 units cannot be written: an error, no image.
    corvel::CfbWriter bad;
    // 32 ASCII characters are 32 UTF-16 units, one over the limit.
    bad.add_stream(std::string(32, 'n'), "x");
    EXPECT_FALSE(bad.build().ok());
}

}  // namespace
}  // namespace corvel
