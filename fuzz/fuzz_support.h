// What the harnesses share: stopping on a broken property, and handing the
// input to readers that take a file.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace corvel::fuzz {

// A trap is what libFuzzer reports as a crash, saving the input that caused
// it; unlike assert it stays in an optimised build.
inline void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Writes the input to a scratch file named after this process, so parallel
// fuzzing jobs never share one, and returns its path. `name` ends the file
// name; its extension is what a reader that looks at it sees.
inline std::filesystem::path write_input_file(const std::uint8_t* data, std::size_t size,
                                              const char* name) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("corvel-fuzz-" + std::to_string(::getpid()) + "-" + name);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr);
    if (size) check(std::fwrite(data, 1, size, f) == size);
    check(std::fclose(f) == 0);
    return path;
}

}  // namespace corvel::fuzz
