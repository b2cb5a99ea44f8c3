// Recursive walk in file-system order (depth first, each directory's entries
// as the file system returns them), not following directory links; calls
// `visit` for regular files. A directory that cannot be opened or read to
// its end is reported through `unreadable` and the walk goes on with its
// siblings: one bad directory never hides the rest of the tree.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/paths.h"

namespace corvel {

inline void report_unreadable_directory(const std::filesystem::path& dir,
                                        const std::error_code& error) {
    print_err(
        fmt::format("Skipped unreadable directory {}: {}", display_path(dir), error.message()));
}

template <class Visit, class Unreadable>
void walk_files(const std::filesystem::path& root, Visit&& visit, Unreadable&& unreadable) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A plain file (or a link to one) is the only candidate of its walk.
    if (fs::is_regular_file(root, ec)) {
        visit(root);
        return;
    }
    // One open directory per level; the iterator of the deepest is last.
    std::vector<std::pair<fs::path, fs::directory_iterator>> open;
    auto enter = [&](const fs::path& dir) {
        std::error_code open_ec;
        fs::directory_iterator it(dir, open_ec);
        if (open_ec) {
            unreadable(dir, open_ec);
            return;
        }
        open.emplace_back(dir, std::move(it));
    };
    enter(root);
    const fs::directory_iterator end;
    while (!open.empty()) {
        auto& [dir, it] = open.back();
        if (it == end) {
            open.pop_back();
            continue;
        }
        const fs::directory_entry entry = *it;
        std::error_code next_ec;
        it.increment(next_ec);
        if (next_ec) {
            // The rest of this directory cannot be listed.
            unreadable(dir, next_ec);
            open.pop_back();
        }
        std::error_code type_ec;
        const bool link = entry.is_symlink(type_ec);
        if (!link && entry.is_directory(type_ec)) {
            enter(entry.path());
        } else if (entry.is_regular_file(type_ec)) {
            // Follows links to files; directory links are never descended.
            visit(entry.path());
        }
    }
}

template <class Visit>
void walk_files(const std::filesystem::path& root, Visit&& visit) {
    walk_files(root, std::forward<Visit>(visit), report_unreadable_directory);
}

}  // namespace corvel
