// Helpers of the OCR tests: fixture paths, a scratch directory that is also
// the working directory (the OCR temporary root lives under it), scoped
// environment variables and small fake tools.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace corvel::ocr_test {

namespace fs = std::filesystem;

inline fs::path fixture(const std::string& name) {
    return fs::path(CORVEL_SOURCE_DIR) / "tests" / "fixtures" / "ocr" / name;
}

inline fs::path corpus(const std::string& rel) {
    return fs::path(CORVEL_SHARED_DIR) / "corpus" / rel;
}

inline void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An executable shell script standing in for a tool.
inline fs::path write_script(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return p;
}

// Sets (or unsets, with nullopt) a variable for the scope of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh directory per test, made the working directory for the test.
class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        dir_ = fs::path(CORVEL_TEST_TMP) / ("ocr-" + std::to_string(::getpid())) /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        fs::remove_all(dir_.parent_path());
    }
    fs::path copy_fixture(const std::string& name, const std::string& as) {
        fs::copy_file(fixture(name), dir_ / as, fs::copy_options::overwrite_existing);
        return dir_ / as;
    }
    // Names left under the OCR temporary root.
    std::vector<std::string> ocr_leftovers() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_ / "temp", ec)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }
    fs::path dir_;
    fs::path old_cwd_;
};

}  // namespace corvel::ocr_test
