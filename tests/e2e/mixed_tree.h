// A tree of real files of every family the binary reads (legacy and OOXML
// Office, PDF, images, a ZIP, and messages and mailboxes from the shared
// corpus when it is present), and the manifest of a run in a comparable
// order.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_binary.h"

namespace corvel::e2e {

inline void copy_matching(const std::filesystem::path& from, const std::filesystem::path& to,
                          const std::vector<std::string>& extensions) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(from, ec)) return;
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
        const std::string ext = entry.path().extension().string();
        if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) continue;
        fs::copy_file(entry.path(), to / entry.path().filename(),
                      fs::copy_options::overwrite_existing);
    }
}

// Fills `root` and returns whether the shared corpus contributed files.
inline bool make_mixed_tree(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    const fs::path source(CORVEL_SOURCE_DIR);
    const std::vector<std::string> office = {".doc", ".xls", ".ppt", ".docx", ".xlsx", ".pptx"};
    copy_matching(source / "tests" / "fixtures" / "office", root / "office", office);
    copy_matching(source / "tests" / "fixtures" / "ocr", root / "scans", {".pdf", ".png"});
    fs::create_directories(root / "bundle");
    fs::copy_file(source / "sample" / "memo.docx", root / "bundle" / "memo.docx");
    fs::copy_file(source / "tests" / "fixtures" / "office" / "office_text.doc",
                  root / "bundle" / "old.doc");
    const std::string zip = "cd '" + (root / "bundle").string() +
                            "' && bsdtar --format zip -cf ../bundle.zip memo.docx old.doc";
    if (std::system(zip.c_str()) != 0) return false;
    fs::remove_all(root / "bundle");

    const fs::path corpus = fs::path(CORVEL_SHARED_DIR) / "corpus";
    std::error_code ec;
    if (!fs::is_directory(corpus, ec)) return false;
    copy_matching(corpus / "msg", root / "mail", {".msg"});
    fs::create_directories(root / "mail");
    fs::copy_file(corpus / "pst" / "testPST.pst", root / "mail" / "testPST.pst", ec);
    copy_matching(corpus / "office", root / "corpus-office", office);
    copy_matching(corpus / "pdf", root / "corpus-pdf", {".pdf"});
    copy_matching(corpus / "images", root / "images", {".tif", ".gif", ".jpg", ".webp"});
    return true;
}

// Container directories get random names; everything else is compared as
// written.
inline std::string without_temp_names(const std::string& text) {
    static const std::regex temp_name("corvel-[A-Za-z0-9]{6}");
    return std::regex_replace(text, temp_name, "corvel-XXXXXX");
}

// Workers finish in any order, so lines are compared as a sorted list.
inline std::vector<std::string> sorted_lines(const std::filesystem::path& file) {
    std::vector<std::string> lines = lines_of(without_temp_names(read_file(file)));
    std::sort(lines.begin(), lines.end());
    return lines;
}

inline std::vector<std::string> sorted_manifest(const std::filesystem::path& out) {
    return sorted_lines(out / "hierarchy.manifest.jsonl");
}

}  // namespace corvel::e2e
