// Writes small compound files (MS-CFB) with libgsf for the legacy tests.
#pragma once

#include <gsf/gsf-infile.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::office::testing {

// Little-endian fields and UTF-16LE text, as the binary formats store them.
inline std::string le16(unsigned v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
// Low half first: 0x12345678 becomes the bytes 78 56 34 12.
inline std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
// Each UTF-16 code unit becomes two bytes, with no byte order mark and no terminator.
inline std::string utf16(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out += le16(c);
    return out;
}

// Streams by '/'-separated path; storages on the way are created.
using Streams = std::vector<std::pair<std::string, std::string>>;

inline void write_cfb(const std::filesystem::path& path, const Streams& streams) {
    // The deleter skips null pointers, so a creation that returned null is never unreferenced.
    auto unref = [](void* p) {
        if (p) g_object_unref(p);
    };
    std::unique_ptr<GsfOutput, decltype(unref)> sink(gsf_output_stdio_new(path.c_str(), nullptr),
                                                     unref);
    // Declared after sink, root is destroyed before it.
    std::unique_ptr<GsfOutfile, decltype(unref)> root(gsf_outfile_msole_new(sink.get()), unref);
    // Storages must be written as a tree: group streams by their directory.
    std::map<std::string, std::unique_ptr<GsfOutput, decltype(unref)>> dirs;
    // Returns the storage for a '/'-separated path, creating each missing level once and caching
    // it under its full path; e.g. A/B creates A, then B inside it.
    auto dir_for = [&](const std::string& dir_path) -> GsfOutfile* {
        if (dir_path.empty()) return root.get();
        GsfOutfile* parent = root.get();
        std::string built;
        std::size_t pos = 0;
        // The loop runs while pos <= size so the last part, which has no trailing slash, is
        // handled; pos then becomes size + 1 and the loop ends.
        while (pos <= dir_path.size()) {
            std::size_t slash = dir_path.find('/', pos);
            if (slash == std::string::npos) slash = dir_path.size();
            std::string part = dir_path.substr(pos, slash - pos);
            built += (built.empty() ? "" : "/") + part;
            auto it = dirs.find(built);
            if (it == dirs.end()) {
                // TRUE asks for a storage; the streams below are made with FALSE.
                GsfOutput* child = gsf_outfile_new_child(parent, part.c_str(), TRUE);
                it = dirs.emplace(built, std::unique_ptr<GsfOutput, decltype(unref)>(child, unref))
                         .first;
            }
            parent = GSF_OUTFILE(it->second.get());
            pos = slash + 1;
        }
        return parent;
    };
    for (const auto& [name, data] : streams) {
        const std::size_t slash = name.rfind('/');
        // A name without a slash goes straight into the root.
        GsfOutfile* dir = dir_for(slash == std::string::npos ? "" : name.substr(0, slash));
        const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
        GsfOutput* out = gsf_outfile_new_child(dir, leaf.c_str(), FALSE);
        gsf_output_write(out, data.size(), reinterpret_cast<const guint8*>(data.data()));
        gsf_output_close(out);
        g_object_unref(out);
    }
    // Close the storages innermost first, then the root.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) gsf_output_close(it->second.get());
    gsf_output_close(GSF_OUTPUT(root.get()));
}

}  // namespace corvel::office::testing
