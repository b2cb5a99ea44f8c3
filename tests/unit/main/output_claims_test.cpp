// Output folders: duplicates get the extension, and inputs never land on the
// names the run keeps for itself at the top of the output directory.
#include "main/output_claims.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

WorkItem top_level(const std::string& output_dir, const std::string& extension) {
    WorkItem item;
    item.output_dir = output_dir;
    item.extension = extension;
    item.id = output_dir + "." + extension;
    item.lineage_path = {item.id};
    return item;
}

TEST(OutputClaims, InputsKeepClearOfTheRunsOwnNames) {
    struct Case {
        const char* output_dir;
        const char* extension;
        const char* claimed;
    } cases[] = {
        {"out/temp", "txt", "out/temp_txt"},        // temp.txt
        {"out/temp/a", "docx", "out/temp_dir/a"},   // temp/a.docx
        {"out/temp/b", "pdf", "out/temp_dir/b"},    // temp/b.pdf
        {"out/exports", "pdf", "out/exports_pdf"},  // exports.pdf
        {"out/exports/chunks", "eml", "out/exports_dir/chunks"},
        {"out/run.journal", "txt", "out/run.journal_txt"},  // run.journal.txt
        {"out/run.journal/x", "msg", "out/run.journal_dir/x"},
        {"out/hierarchy.manifest.jsonl", "txt", "out/hierarchy.manifest.jsonl_txt"},
        {"out/exceptions.jsonl/y", "txt", "out/exceptions.jsonl_dir/y"},
        {"out/held.list", "txt", "out/held.list_txt"},
        {"out/crashed.list", "", "out/crashed.list_dup"},
        // Only the top level is the run's.
        {"out/docs/temp", "txt", "out/docs/temp"},
        {"out/Temp", "txt", "out/Temp"},
        {"out/temporary", "txt", "out/temporary"},
        // A plain name that the renaming above would take is still unique.
        {"out/temp_txt", "docx", "out/temp_txt_docx"},
    };
    OutputClaims claims("out");
    for (const auto& c : cases) {
        WorkItem item = top_level(c.output_dir, c.extension);
        claims.claim(item);
        EXPECT_EQ(item.output_dir, std::filesystem::path(c.claimed)) << c.output_dir;
    }
}

TEST(OutputClaims, ChildrenBelowAnItemAreLeftAlone) {
    OutputClaims claims("out");
    WorkItem child = top_level("out/report/item_0001/attachments/temp", "txt");
    child.lineage_path = {"root", child.id};
    claims.claim(child);
    EXPECT_EQ(child.output_dir, std::filesystem::path("out/report/item_0001/attachments/temp"));
}

}  // namespace
}  // namespace corvel
