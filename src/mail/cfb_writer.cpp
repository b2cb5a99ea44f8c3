/*
 * Builds a compound file image, 512-byte sectors after a 512-byte header, from streams and
 * storages named by '/'-separated paths. add_stream and add_storage only record paths and register
 * every ancestor as a storage, so build can count on each parent existing. build then creates one
 * directory node per path. It links each storage's children into a balanced tree and packs small
 * streams into the mini stream. It lays out sectors in order: mini stream, large streams,
 * directory, mini FAT, FAT and DIFAT. Finally it writes the header and copies each run to its
 * sector. write saves the result of build to a file.
 */
#include "mail/cfb_writer.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "base/encoding.h"

namespace corvel {

namespace {

constexpr std::uint32_t kFreeSect = 0xFFFFFFFF;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFatSect = 0xFFFFFFFD;
constexpr std::uint32_t kDifSect = 0xFFFFFFFC;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr std::size_t kSector = 512;
constexpr std::size_t kMiniSector = 64;
constexpr std::size_t kMiniCutoff = 4096;

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Code points at or above 0x10000 become a surrogate pair. For example, 0x1F600 becomes 0xD83D
// followed by 0xDE00.
std::u16string to_u16(std::string_view utf8) {
    std::u16string out;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t cp = next_code_point(utf8, pos);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Sibling order of the directory tree: shorter names first, then by
// upper-cased UTF-16 code units.
bool cfb_less(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only ASCII a–z are folded to upper case; other code units are compared as they are.
        char16_t x = a[i] >= u'a' && a[i] <= u'z' ? a[i] - 32 : a[i];
        char16_t y = b[i] >= u'a' && b[i] <= u'z' ? b[i] - 32 : b[i];
        if (x != y) return x < y;
    }
    return false;
}

struct Node {
    std::u16string name;
    bool storage = false;
    // Points into streams_, so a Node is only valid while the writer is unchanged.
    const std::vector<std::uint8_t>* data = nullptr;
    std::vector<std::size_t> children;
    std::uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
    std::uint32_t start = kEndOfChain;
    std::uint64_t size = 0;
};

// Chains `count` sectors starting at `first` in a FAT-like table.
void chain(std::vector<std::uint32_t>& table, std::uint32_t first, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // Each entry points to the next sector; the last one holds kEndOfChain. For first 5 and
        // count 3, this gives 5→6, 6→7, 7→end.
        table[first + i] = i + 1 == count ? kEndOfChain : static_cast<std::uint32_t>(first + i + 1);
    }
}

std::size_t sectors_for(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit; }

// Links sorted children into a balanced binary tree; returns the root index.
std::uint32_t link_tree(std::vector<Node>& nodes, const std::vector<std::size_t>& sorted,
                        std::size_t lo, std::size_t hi) {
    if (lo >= hi) return kNoStream;
    // Taking the middle element as the root keeps both sides within one node of each other in
    // size. Sorted children a, b, c give root b, with a on the left and c on the right.
    std::size_t mid = lo + (hi - lo) / 2;
    Node& n = nodes[sorted[mid]];
    n.left = link_tree(nodes, sorted, lo, mid);
    nodes[sorted[mid]].right = link_tree(nodes, sorted, mid + 1, hi);
    return static_cast<std::uint32_t>(sorted[mid]);
}

}  // namespace

void CfbWriter::add_stream(const std::string& path, std::vector<std::uint8_t> data) {
    // Giving the same path again replaces its data.
    streams_[path] = std::move(data);
    // Each prefix before a '/' becomes a storage: "a/b/c" marks "a" and "a/b".
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        storages_[path.substr(0, slash)] = true;
    }
}

void CfbWriter::add_stream(const std::string& path, std::string_view data) {
    add_stream(path, bytes_of(data));
}

void CfbWriter::add_storage(const std::string& path) {
    storages_[path] = true;
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        storages_[path.substr(0, slash)] = true;
    }
}

Result<std::vector<std::uint8_t>> CfbWriter::build() const {
    // Directory nodes: root first, then storages and streams.
    std::vector<Node> nodes(1);
    nodes[0].name = u"Root Entry";
    nodes[0].storage = true;
    // Maps each path to its node index. The empty path is the root, which is where top-level names
    // find their parent.
    std::map<std::string, std::size_t> index{{"", 0}};
    auto parent_of = [](const std::string& p) {
        std::size_t slash = p.rfind('/');
        return slash == std::string::npos ? std::string() : p.substr(0, slash);
    };
    auto leaf_of = [](const std::string& p) {
        std::size_t slash = p.rfind('/');
        return slash == std::string::npos ? p : p.substr(slash + 1);
    };
    // std::map iterates parents before their children ("a" < "a/b").
    for (const auto& [path, unused] : storages_) {
        (void)unused;
        Node n;
        n.name = to_u16(leaf_of(path));
        n.storage = true;
        index[path] = nodes.size();
        nodes.push_back(n);
    }
    for (const auto& [path, data] : streams_) {
        Node n;
        n.name = to_u16(leaf_of(path));
        n.data = &data;
        n.size = data.size();
        index[path] = nodes.size();
        nodes.push_back(n);
    }
    // The map iterates in path order, and every parent is present because add_stream and
    // add_storage register all prefixes. Each child list is then sorted by cfb_less below.
    for (const auto& [path, i] : index) {
        if (i == 0) continue;
        nodes[index.at(parent_of(path))].children.push_back(i);
    }
    for (Node& n : nodes) {
        if (!n.storage) continue;
        std::vector<std::size_t> sorted = n.children;
        std::sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
            return cfb_less(nodes[a].name, nodes[b].name);
        });
        const std::uint32_t root = link_tree(nodes, sorted, 0, sorted.size());
        n.child = root;
    }

    // Mini stream: every stream under the cutoff, padded to 64 bytes.
    std::vector<std::uint8_t> mini;
    std::vector<std::uint32_t> minifat;
    for (Node& n : nodes) {
        // Only streams of 1 to 4095 bytes go to the mini stream. An empty stream keeps start
        // kEndOfChain and takes no space.
        if (n.storage || n.size == 0 || n.size >= kMiniCutoff) continue;
        const std::size_t count = sectors_for(n.size, kMiniSector);
        n.start = static_cast<std::uint32_t>(minifat.size());
        minifat.resize(minifat.size() + count);
        chain(minifat, n.start, count);
        mini.insert(mini.end(), n.data->begin(), n.data->end());
        // Pads to whole 64-byte mini sectors, so a 100-byte stream takes 2 of them and gets 28
        // zero bytes.
        mini.resize(mini.size() + (count * kMiniSector - n.size), 0);
    }

    // Sector layout: mini stream, big streams, directory, mini FAT, FAT.
    std::vector<std::vector<std::uint8_t>> payloads;  // one per sector run
    std::vector<std::uint32_t> fat;
    std::size_t next = 0;
    // Hands out the next `count` consecutive sectors and chains them in the FAT. Sector numbers
    // count from 0 just after the header.
    auto place = [&](std::size_t bytes) {
        const std::size_t count = sectors_for(bytes, kSector);
        const std::uint32_t first = static_cast<std::uint32_t>(next);
        fat.resize(next + count);
        chain(fat, first, count);
        next += count;
        return first;
    };
    std::vector<std::pair<std::uint32_t, const std::vector<std::uint8_t>*>> runs;
    if (!mini.empty()) {
        // The root entry's start and size describe the mini stream itself.
        nodes[0].start = place(mini.size());
        nodes[0].size = mini.size();
        runs.emplace_back(nodes[0].start, &mini);
    }
    for (Node& n : nodes) {
        if (n.storage || n.size < kMiniCutoff) continue;
        n.start = place(n.size);
        runs.emplace_back(n.start, n.data);
    }
    for (Node& n : nodes) {
        if (n.storage && &n != &nodes[0]) n.start = 0;
    }

    // Each directory entry is 128 bytes, four to a sector. With 5 nodes this makes 2 sectors, and
    // the 3 unused entries keep only the no-stream links.
    std::vector<std::uint8_t> dir(sectors_for(nodes.size() * 128, kSector) * kSector, 0);
    for (std::size_t i = 0; i < dir.size() / 128; ++i) {
        const std::size_t at = i * 128;
        put32(dir, at + 68, kNoStream);
        put32(dir, at + 72, kNoStream);
        put32(dir, at + 76, kNoStream);
        if (i >= nodes.size()) continue;
        const Node& n = nodes[i];
        // The 64-byte name field holds at most 31 UTF-16 code units plus the terminator.
        if (n.name.size() > 31) return make_error("cfb name too long");
        for (std::size_t c = 0; c < n.name.size(); ++c) put16(dir, at + 2 * c, n.name[c]);
        // The length is in bytes and includes the terminator: "Root Entry" gives (10 + 1) × 2 =
        // 22.
        put16(dir, at + 64, static_cast<std::uint16_t>((n.name.size() + 1) * 2));
        // Entry type: 5 for the root, 1 for a storage, 2 for a stream.
        dir[at + 66] = i == 0 ? 5 : (n.storage ? 1 : 2);
        dir[at + 67] = 1;  // black
        put32(dir, at + 68, n.left);
        put32(dir, at + 72, n.right);
        put32(dir, at + 76, n.child);
        put32(dir, at + 116, n.storage && i != 0 ? 0 : n.start);
        put32(dir, at + 120, static_cast<std::uint32_t>(n.size));
        put32(dir, at + 124, static_cast<std::uint32_t>(n.size >> 32));
    }
    const std::uint32_t dir_start = place(dir.size());
    runs.emplace_back(dir_start, &dir);

    std::vector<std::uint8_t> minifat_bytes;
    std::uint32_t minifat_start = kEndOfChain;
    if (!minifat.empty()) {
        // Padding with 0xFF leaves the unused mini FAT entries as kFreeSect.
        minifat_bytes.assign(sectors_for(minifat.size() * 4, kSector) * kSector, 0xFF);
        for (std::size_t i = 0; i < minifat.size(); ++i) put32(minifat_bytes, i * 4, minifat[i]);
        minifat_start = place(minifat_bytes.size());
        runs.emplace_back(minifat_start, &minifat_bytes);
    }

    // The FAT must also describe its own sectors and those of the DIFAT,
    // which lists the FAT sectors the header has no room for (past 109).
    std::size_t fat_sectors = 1;
    std::size_t difat_sectors = 0;
    // Finds the smallest FAT that holds 128 entries per sector for every sector, including its own
    // and the DIFAT's. For example, with next = 200, one FAT sector would need ceil(201 × 4 / 512)
    // = 2, so two are used, and ceil(202 × 4 / 512) = 2 fits.
    while (true) {
        // Each DIFAT sector lists 127 FAT sectors; its last 4 bytes link to the next DIFAT sector.
        difat_sectors = fat_sectors > 109 ? sectors_for(fat_sectors - 109, 127) : 0;
        if (sectors_for((next + fat_sectors + difat_sectors) * 4, kSector) <= fat_sectors) break;
        ++fat_sectors;
    }
    // Sector numbers from kDifSect upward are reserved markers, so the image must stay below them.
    if (next + fat_sectors + difat_sectors >= kDifSect) return make_error("cfb image too large");
    const std::uint32_t fat_start = static_cast<std::uint32_t>(next);
    // FAT sectors are marked kFatSect and DIFAT sectors kDifSect in the FAT they belong to.
    fat.resize(next + fat_sectors, kFatSect);
    next += fat_sectors;
    const std::uint32_t difat_start = static_cast<std::uint32_t>(next);
    fat.resize(next + difat_sectors, kDifSect);
    next += difat_sectors;
    std::vector<std::uint8_t> fat_bytes(fat_sectors * kSector, 0xFF);
    for (std::size_t i = 0; i < fat.size(); ++i) put32(fat_bytes, i * 4, fat[i]);
    runs.emplace_back(fat_start, &fat_bytes);
    std::vector<std::uint8_t> difat_bytes(difat_sectors * kSector, 0xFF);
    for (std::size_t d = 0; d < difat_sectors; ++d) {
        for (std::size_t k = 0; k < 127; ++k) {
            const std::size_t fat_index = 109 + d * 127 + k;
            if (fat_index < fat_sectors) {
                put32(difat_bytes, d * kSector + 4 * k,
                      static_cast<std::uint32_t>(fat_start + fat_index));
            }
        }
        put32(
            difat_bytes, d * kSector + 508,
            d + 1 < difat_sectors ? static_cast<std::uint32_t>(difat_start + d + 1) : kEndOfChain);
    }
    if (difat_sectors > 0) runs.emplace_back(difat_start, &difat_bytes);

    // The extra sector is the header, which is why each run is copied to (first + 1) × 512.
    std::vector<std::uint8_t> out((next + 1) * kSector, 0);
    static constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(out.data(), kSignature, 8);
    put16(out, 24, 0x003E);
    put16(out, 26, 0x0003);
    put16(out, 28, 0xFFFE);
    // These are the sector shifts: 2^9 = 512 and 2^6 = 64.
    put16(out, 30, 9);
    put16(out, 32, 6);
    put32(out, 44, static_cast<std::uint32_t>(fat_sectors));
    put32(out, 48, dir_start);
    put32(out, 56, static_cast<std::uint32_t>(kMiniCutoff));
    put32(out, 60, minifat_start);
    put32(out, 64, static_cast<std::uint32_t>(minifat_bytes.size() / kSector));
    put32(out, 68, difat_sectors > 0 ? difat_start : kEndOfChain);
    put32(out, 72, static_cast<std::uint32_t>(difat_sectors));
    // The header holds the first 109 FAT sector numbers; the rest come from the DIFAT chain.
    for (std::size_t i = 0; i < 109; ++i) {
        put32(out, 76 + 4 * i,
              i < fat_sectors ? static_cast<std::uint32_t>(fat_start + i) : kFreeSect);
    }
    for (const auto& [first, bytes] : runs) {
        std::copy(bytes->begin(), bytes->end(), out.begin() + (first + 1) * kSector);
    }
    return out;
}

Result<bool> CfbWriter::write(const std::filesystem::path& path) const {
    auto bytes = build();
    // A failed build returns before the file is opened, so the file on disk is not touched.
    if (!bytes) return bytes.failure();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()),
              static_cast<std::streamsize>(bytes->size()));
    // A failed open also leaves the stream in a failed state, so this one check covers both
    // opening and writing.
    if (!out) return make_error("cannot write " + path.string());
    return true;
}

std::vector<std::uint8_t> utf16le(std::string_view utf8) {
    std::vector<std::uint8_t> out;
    // Two bytes per code unit, low byte first, with no terminator added.
    for (char16_t u : to_u16(utf8)) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view raw) {
    return {reinterpret_cast<const std::uint8_t*>(raw.data()),
            reinterpret_cast<const std::uint8_t*>(raw.data()) + raw.size()};
}

}  // namespace corvel
