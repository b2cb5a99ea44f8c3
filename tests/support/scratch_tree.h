// A fixture that gives each test a directory of its own,
// <temp>/corvel-<suite>-<pid>/<test>, with an empty `in/` when asked, and
// removes it with its parent afterwards. The pid keeps test processes run
// side by side apart.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace corvel::e2e {

// The first lines of a shell script standing in for tesseract: it answers
// the language query a run with OCR starts with (listing `languages`,
// separated by spaces) and goes on to its own lines for anything else.
inline std::string tesseract_standin_prelude(const std::string& languages = "eng osd") {
    return "#!/bin/sh\nif [ \"$1\" = --list-langs ]; then\n"
           "echo 'List of available languages in \"/standin/\":'\n"
           "for l in " +
           languages + "; do echo $l; done\nexit 0\nfi\n";
}

class ScratchTree : public ::testing::Test {
protected:
    enum class Input { none, empty };

    explicit ScratchTree(std::string suite, Input input = Input::empty)
        : suite_(std::move(suite)), input_(input) {}

    // A fixture that skips before calling this has no directory to remove.
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("corvel-" + suite_ + "-" + std::to_string(::getpid()));
        dir_ = root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(input_ == Input::empty ? dir_ / "in" : dir_);
    }
    void TearDown() override {
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }

    // Writes `text` to `rel` below the test directory, making its parents.
    void put(const std::filesystem::path& rel, const std::string& text) {
        std::filesystem::create_directories((dir_ / rel).parent_path());
        std::ofstream(dir_ / rel, std::ios::binary) << text;
    }

    std::filesystem::path dir_;

private:
    std::string suite_;
    Input input_;
    std::filesystem::path root_;
};

}  // namespace corvel::e2e
