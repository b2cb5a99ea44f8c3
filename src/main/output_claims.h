// Output folders claimed in this run. A work item's folder is named after
// its relative path without the extension, so report.pdf and report.docx in
// one folder would share one output folder and the second item.json would
// overwrite the first. The first work item keeps the plain name; a later one
// gets "<name>_<ext>", then "<name>_<ext>_2", "_3", ... Only claims made in
// this run count, so re-running into the same output keeps the plain names.
//
// The names the run itself uses at the top of the output directory (the
// scratch folder, the exports, the manifest, the journal, ...) are never
// given to an input: temp.txt would otherwise write its item into the
// scratch folder, which a resumed run empties, and run.journal.txt would
// make a folder where the journal has to be. Such a top-level name becomes
// "<name>_<ext>" for the file's own folder and "<name>_dir" for a folder of
// the input tree.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_set>

#include "pipeline/work_item.h"

namespace corvel {

// The names directly below the output directory that belong to the run.
inline constexpr const char* kReservedOutputNames[] = {
    "temp",      "exports",      "hierarchy.manifest.jsonl", "exceptions.jsonl", "run.journal",
    "held.list", "crashed.list", "update.pending",           "index.pending",
};

class OutputClaims {
public:
    OutputClaims() = default;
    // Top-level work items below `output_root` keep clear of the reserved
    // names.
    explicit OutputClaims(std::filesystem::path output_root)
        : output_root_(std::move(output_root)) {}

    // Claims the item's output folder, renaming it first when it is taken.
    void claim(WorkItem& item);

private:
    void avoid_reserved(WorkItem& item) const;

    std::filesystem::path output_root_;
    std::unordered_set<std::string> claimed_;
};

}  // namespace corvel
