// Output folders claimed in this run. A work item's folder is named after
// its relative path without the extension, so report.pdf and report.docx in
// one folder would share one output folder and the second item.json would
// overwrite the first. The first work item keeps the plain name; a later one
// gets "<name>_<ext>", then "<name>_<ext>_2", "_3", ... Only claims made in
// this run count, so re-running into the same output keeps the plain names.
#pragma once

#include <string>
#include <unordered_set>

#include "pipeline/work_item.h"

namespace corvel {

class OutputClaims {
public:
    // Claims the item's output folder, renaming it first when it is taken.
    void claim(WorkItem& item);

private:
    std::unordered_set<std::string> claimed_;
};

}  // namespace corvel
