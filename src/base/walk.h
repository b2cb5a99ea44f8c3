// Recursive walk in file-system order, not following directory links,
// silently skipping what cannot be read; calls `visit` for regular files.
#pragma once

#include <filesystem>
#include <system_error>

namespace corvel {

template <class Visit>
void walk_files(const std::filesystem::path& root, Visit&& visit) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A plain file (or a link to one) is the only candidate of its walk.
    if (fs::is_regular_file(root, ec)) {
        visit(root);
        return;
    }
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    const fs::recursive_directory_iterator end;
    while (it != end) {
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        // is_regular_file follows links to files; directory links are not
        // descended because the iterator does not follow them.
        if (entry.is_regular_file(type_ec)) visit(entry.path());
        it.increment(ec);
        if (ec) {
            // An unreadable directory: skip it and go on with its siblings.
            ec.clear();
            if (it == end) break;
            it.pop(ec);
            if (ec) break;
        }
    }
}

}  // namespace corvel
