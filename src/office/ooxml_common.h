// What the three OOXML readers (docx.cpp, xlsx.cpp, pptx.cpp) share: the
// package walk that reads parts in archive order and joins them in reading
// order, the relationship lookups that give that order, and small text
// helpers. Internal to the office module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/bounded_text.h"
#include "base/result.h"
#include "office/zip_reader.h"

namespace corvel::office::ooxml {

// Appends `part` to `out` with one line feed between non-empty parts; parts
// that are blank add nothing, not even the separator.
void append_block(std::string& out, std::string_view part);

std::string trimmed(std::string_view s);

// Unsigned decimal with at most one leading '+'; false on anything else,
// including overflow.
template <class T>
bool parse_unsigned(std::string_view s, T& value) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    T v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const T digit = static_cast<T>(c - '0');
        if (v > (std::numeric_limits<T>::max() - digit) / 10) return false;
        v = static_cast<T>(v * 10 + digit);
    }
    value = v;
    return true;
}

// Names in `names` that start with `prefix` and end with `suffix`.
std::vector<std::string> names_matching(const std::vector<std::string>& names,
                                        std::string_view prefix, std::string_view suffix);

// What became of one package part: its text, or the step that failed.
struct PartOutcome {
    // encrypted: the part could not be read without a password.
    enum class Kind { text, open_failed, read_failed, encrypted, parse_failed };
    Kind kind = Kind::text;
    std::string value;  // the text, or the underlying error
};

using PartParser = std::function<Result<std::string>(std::string_view)>;

using PartOutcomes = std::unordered_map<std::string, PartOutcome>;

// One pass over the archive in archive order: the parts in `parsed` are
// parsed with `parse` as they are read (only their outcomes are kept), the
// readable parts in `raw` are kept as bytes. Parts the pass did not reach
// (after a damaged entry) are absent.
struct PackagePass {
    PartOutcomes parsed;
    std::unordered_map<std::string, std::string> raw;
};
PackagePass read_package_once(ZipReader& zip, const std::vector<std::string>& parsed,
                              const PartParser& parse, const std::vector<std::string>& raw);

// Calls `emit` with the outcome of each part in `names` (already in output
// order) until it returns false. The outcomes come from `prepared` when
// given, else from one pass of read_package_once, so that the output order
// never makes the ZIP reader rescan the archive; a part the pass did not
// reach is read by name. The outcomes are therefore those of reading each
// part by name in output order.
void for_each_part(ZipReader& zip, const std::vector<std::string>& names, const PartParser& parse,
                   const std::function<bool(const PartOutcome&)>& emit,
                   PartOutcomes* prepared = nullptr);

// Appends the text of every part in `names` to `out`, one block each, or
// gives the first part's error as "<label> open|read|parse error: ...".
Status append_parts(ZipReader& zip, const std::vector<std::string>& names, const PartParser& parse,
                    std::string_view label, BoundedText& out, PartOutcomes* prepared = nullptr);

// The text of every part in `names`, one block each, or the first part's
// error as "<label> open|read|parse error: ...".
Result<std::string> join_parts(ZipReader& zip, const std::vector<std::string>& names,
                               const PartParser& parse, std::string_view label,
                               PartOutcomes* prepared = nullptr);

// "<label> encrypted: password required" for a password-protected package
// (a compound file holding EncryptedPackage), else nothing.
std::optional<Error> encrypted_package(const std::filesystem::path& path, std::string_view label);

// The parts named in `names`, read in one pass in archive order (so that
// reading several never makes the ZIP reader rescan the archive for each);
// a part the pass did not reach is read by name. Only names the archive
// lists (`entries`) are read; the others are absent from the result.
std::unordered_map<std::string, ZipEntryRead> read_named_parts(
    ZipReader& zip, const std::vector<std::string>& names, const std::vector<std::string>& entries);

// A relationship target resolved against the folder of the part that owns
// it: "worksheets/sheet2.xml" of "xl/workbook.xml" is
// "xl/worksheets/sheet2.xml"; "../x" climbs, "/x" starts at the root.
std::string resolve_target(std::string_view part, std::string_view target);

// One relationship of a part: its type (the URI's last segment, such as
// "worksheet" or "notesSlide") and its resolved target.
struct Relationship {
    std::string type;
    std::string target;
};
// The relationships of `part` by id, from "<folder>/_rels/<name>.rels";
// empty when that part is missing or unreadable. External targets are
// left out.
std::unordered_map<std::string, Relationship> part_relationships(ZipReader& zip,
                                                                 std::string_view part);
// The name of the relationships part of `part`, and the relationships in
// it: for callers that read many such parts in one pass.
std::string relationships_part(std::string_view part);
std::unordered_map<std::string, Relationship> parse_relationships(std::string_view part,
                                                                  std::string_view xml);

// The targets that the elements named `element` (local name) of `xml` point
// at through their r:id attribute, in document order, each once.
std::vector<std::string> ordered_targets(
    std::string_view xml, std::string_view element,
    const std::unordered_map<std::string, Relationship>& relationships);

// Orders `names` as `order` lists them; names it does not list follow in
// their present order.
std::vector<std::string> in_listed_order(const std::vector<std::string>& names,
                                         const std::vector<std::string>& order);

}  // namespace corvel::office::ooxml
