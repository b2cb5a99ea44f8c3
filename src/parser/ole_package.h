// The file inside an OLE package object: what Windows' Packager stores when
// a file is dropped into a document or a rich-text message. Its stream
// ("\1Ole10Native") holds, after a 4-byte size, a label, the file's source
// path, a temporary path and then the file's bytes; newer writers add the
// three texts again in UTF-16.
//
// Written here because no packaged library reads this stream; its layout is
// small and fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvel {

struct OlePackage {
    std::string label;        // the name shown under the icon, usually the file name
    std::string source_path;  // where the file was taken from
    std::vector<std::uint8_t> data;
    // The file's own name: the last component of a path, else the label;
    // empty when the package names nothing.
    std::string file_name() const;
};

// The packaged file of an "\1Ole10Native" stream, or nothing when the
// stream is not a package (another OLE server's native data) or is cut short.
// The 8-bit texts are read in `code_page`.
std::optional<OlePackage> read_ole_package(std::span<const std::uint8_t> stream,
                                           int code_page = 1252);

}  // namespace corvel
