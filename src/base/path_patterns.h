// The --include and --exclude patterns: shell globs over a path relative to
// the input root, its folders separated by '/'.
//
// - `*` and `?` match within one folder name, `[...]` a set of characters
//   (fnmatch rules); a segment that is exactly `**` matches any number of
//   folders, none included.
// - A pattern without '/' matches any one name along the path: `*.docx`
//   every .docx at any depth, `tmp` every file below a folder named tmp.
// - A pattern with '/' is anchored at the root and matches the path or a
//   folder it lies in: `cases/2019` takes every file below cases/2019.
// - A literal extension at the end of a pattern matches in any case:
//   `*.PDF` and `*.pdf` both take report.Pdf; the rest of the name keeps
//   its case.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// What a file may hold that patterns can name.
enum class Holds {
    nothing,
    // A mailbox or message: its attachments, named only by a pattern that
    // leads into it ("mail.pst/*.pdf").
    attachments,
    // An archive: its entries, which any pattern without '/' may name too.
    entries,
};

// With a file that holds others, an include pattern that may name one of
// them matches the file as well: the file is opened and only what matches
// is read.
bool pattern_matches(std::string_view pattern, std::string_view path, Holds holds = Holds::nothing);

// True when some path of `paths` matches an include pattern (or there are
// none) and no path matches an exclude pattern. A file inside a container
// is known by more than one path: its path from the input root through the
// container ("mail.zip/2019/report.docx"), and its path inside the container
// ("2019/report.docx").
// Include patterns see what `holds` says the file may hold; exclude
// patterns never guess at contents.
bool passes_patterns(std::initializer_list<std::string_view> paths,
                     const std::vector<std::string>& include,
                     const std::vector<std::string>& exclude, Holds holds = Holds::nothing);

}  // namespace corvel
