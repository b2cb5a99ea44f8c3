/*
 * claim first moves a top-level item off the run's reserved names, then records its folder. If the
 * folder is already recorded, it appends the extension, or "dup", and then a counter until it
 * finds a free name.
 */
#include "main/output_claims.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace corvel {

void OutputClaims::avoid_reserved(WorkItem& item) const {
    // Only depth-0 items are checked, and only when an output root was given.
    if (output_root_.empty() || item.depth() != 0) return;
    const std::filesystem::path rel = item.output_dir.lexically_relative(output_root_);
    // Folders that are not below the root are left as they are.
    if (rel.empty() || *rel.begin() == "..") return;
    const std::string first = rel.begin()->native();
    const bool reserved =
        std::any_of(std::begin(kReservedOutputNames), std::end(kReservedOutputNames),
                    [&](const char* name) { return first == name; });
    if (!reserved) return;
    // A single path part is the file's own folder: temp.txt gets "temp_" plus its extension, while
    // a tree folder "temp/a" becomes "temp_dir/a".
    const bool own_folder = std::next(rel.begin()) == rel.end();
    std::filesystem::path renamed = output_root_ / (first + "_" +
                                                    (!own_folder              ? std::string("dir")
                                                     : item.extension.empty() ? std::string("dup")
                                                                              : item.extension));
    for (auto part = std::next(rel.begin()); part != rel.end(); ++part) renamed /= *part;
    item.output_dir = std::move(renamed);
}

void OutputClaims::claim(WorkItem& item) {
    avoid_reserved(item);
    if (claimed_.insert(item.output_dir.native()).second) return;
    std::string base = item.output_dir.native();
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string suffix = item.extension.empty() ? std::string("dup") : item.extension;
    std::string candidate = fmt::format("{}_{}", base, suffix);
    // The count starts at 2: if report_pdf is taken, report_pdf_2 is tried next, then _3.
    for (std::uint64_t n = 2; !claimed_.insert(candidate).second; ++n) {
        candidate = fmt::format("{}_{}_{}", base, suffix, n);
    }
    item.output_dir = candidate;
}

}  // namespace corvel
