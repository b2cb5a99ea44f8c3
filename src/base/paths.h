// Turning paths and names into printable or safe text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvel {

// The path's bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The form every message and record prints: lossy text with "/./" and "\.\"
// collapsed and a trailing "/." removed.
std::string display_path(const std::filesystem::path& path);

// A relative path made into '/'-separated text without leading or trailing
// separators; used to name output directories.
std::string output_rel_path(std::string_view path_text);

// A name made safe to create in any directory: letters, digits and marks of
// every script and punctuation stay; path separators, the characters common
// file systems refuse (< > : " | ? *), controls and invisible formatting
// characters, and bytes that are not UTF-8 each become one '_'; white space
// at both ends is trimmed. May be empty.
std::string safe_name(std::string_view name);

// safe_name, or "attachment" when nothing is left.
std::string sanitize_file_name(std::string_view name);
std::string attachment_folder_name(std::string_view name, std::uint64_t number);

// Lower-cased extension of the last path component ("" when there is none or
// it is not valid text). A leading dot alone does not start an extension.
std::string lower_extension(const std::filesystem::path& path);

// File name without its last extension; a name that starts with a dot and has
// no other dot is all stem; "." and ".." have none.
std::string_view file_stem(std::string_view name);

// Output directory for a relative path: output_rel_path of the path without
// its extension, each component made harmless so nothing climbs out of the
// output root.
std::filesystem::path output_subdir(std::string_view rel_text, bool strip_extension = true);

// A file name that fits the file system's limit of `max_bytes` bytes per
// name: returned as it is when it fits; otherwise cut at a character
// boundary, with "~" and eight hex digits of the whole name's SHA-1 added
// so names that share a long beginning stay apart, and the extension kept
// when it is short enough to matter.
std::string fit_file_name(std::string_view name, std::size_t max_bytes = 255);

// The k-th alternative for a name already taken: the counter goes before the
// last extension ("a_1.txt", "x.tar_1.gz"); a leading dot does not start one
// (".profile_1").
std::string numbered_name(std::string_view name, std::uint64_t k);

}  // namespace corvel
