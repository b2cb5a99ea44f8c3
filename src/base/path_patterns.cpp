// Each folder name is matched by the C library's fnmatch; what it lacks is
// written here: `**` across folders, matching any name along the path, and
// extensions in any case.
#include "base/path_patterns.h"

#include <fnmatch.h>

#include <algorithm>

namespace corvel {

namespace {

std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        if (slash > start) {
            std::string_view part = text.substr(start, slash - start);
            if (part != ".") parts.emplace_back(part);
        }
        start = slash + 1;
    }
    return parts;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of a literal extension ending `pattern` (".pdf"), or 0.
std::size_t literal_extension(std::string_view pattern) {
    const std::size_t dot = pattern.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == pattern.size()) return 0;
    for (char c : pattern.substr(dot + 1)) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') return 0;
    }
    return pattern.size() - dot;
}

bool name_matches(const std::string& pattern, const std::string& name) {
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
    const std::size_t ext = literal_extension(pattern);
    if (ext == 0 || name.size() < ext) return false;
    // The same with both extensions lower-cased.
    std::string p = pattern, n = name;
    std::transform(p.end() - static_cast<std::ptrdiff_t>(ext), p.end(),
                   p.end() - static_cast<std::ptrdiff_t>(ext), lower);
    std::transform(n.end() - static_cast<std::ptrdiff_t>(ext), n.end(),
                   n.end() - static_cast<std::ptrdiff_t>(ext), lower);
    return ::fnmatch(p.c_str(), n.c_str(), 0) == 0;
}

// Whether pattern segments [p, end) match path names from `c` on, leaving
// any names after the match (the pattern named a folder of the path).
// A path whose names all matched with pattern left over may hold a match:
// any archive may (its entries have names of their own), a mailbox only when
// the pattern names it and goes on inside ("mail.pst/*.pdf", not
// "**/*.pdf", which would read every mailbox for its attachments).
bool match_from(const std::vector<std::string>& pattern, std::size_t p,
                const std::vector<std::string>& path, std::size_t c, Holds holds) {
    if (p == pattern.size()) return c > 0;
    if (pattern[p] == "**") {
        for (std::size_t skip = c; skip <= path.size(); ++skip) {
            if (match_from(pattern, p + 1, path, skip, holds)) return true;
        }
        return false;
    }
    if (c == path.size()) return holds == Holds::entries;
    if (!name_matches(pattern[p], path[c])) return false;
    if (c + 1 == path.size() && p + 1 < pattern.size() && holds == Holds::attachments) {
        return true;
    }
    return match_from(pattern, p + 1, path, c + 1, holds);
}

}  // namespace

bool pattern_matches(std::string_view pattern, std::string_view path, Holds holds) {
    const std::vector<std::string> names = split(path);
    if (names.empty()) return false;
    // A trailing '/' only says "a folder"; it does not anchor.
    std::string_view body = pattern;
    while (!body.empty() && body.back() == '/') body.remove_suffix(1);
    const bool anchored = body.find('/') != std::string_view::npos;
    std::vector<std::string> segments = split(pattern);
    if (segments.empty()) return false;
    if (!anchored) {
        // `**` alone, or a single name anywhere along the path.
        if (segments[0] == "**" || holds == Holds::entries) return true;
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& n) { return name_matches(segments[0], n); });
    }
    return match_from(segments, 0, names, 0, holds);
}

bool passes_patterns(std::initializer_list<std::string_view> paths,
                     const std::vector<std::string>& include,
                     const std::vector<std::string>& exclude, Holds holds) {
    auto any = [&](const std::vector<std::string>& patterns, Holds h) {
        for (const std::string& pattern : patterns) {
            for (std::string_view path : paths) {
                if (!path.empty() && pattern_matches(pattern, path, h)) return true;
            }
        }
        return false;
    };
    // An archive or mailbox is read when a pattern may name something inside
    // it ("box.zip/2019/*.pdf" takes box.zip, then only its matching entries).
    if (!include.empty() && !any(include, holds)) return false;
    return !any(exclude, Holds::nothing);
}

}  // namespace corvel
