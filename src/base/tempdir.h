// Container temporary directories: created under one temporary root, owned
// by an object that deletes them with their contents, and reference-counted
// by the driver until the last child work item that reads from them ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/result.h"

namespace corvel {

// Owns a directory; deletes it recursively (errors ignored) when released.
class TempDir {
public:
    TempDir() = default;
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { remove(); }

    const std::filesystem::path& path() const { return path_; }
    bool empty() const { return path_.empty(); }
    void remove();
    // Gives up ownership without deleting.
    std::filesystem::path release();

private:
    std::filesystem::path path_;
};

// Where scratch directories are made: the run's own folder, set once at
// start-up before any worker starts; `temp` under the working directory
// when none was set (tests, tools).
void set_temp_root(std::filesystem::path root);
std::filesystem::path temp_root();

Result<std::filesystem::path> create_unique_dir(const std::filesystem::path& parent,
                                                std::string_view prefix, std::size_t random_length,
                                                std::string_view suffix);

Result<TempDir> create_container_temp_dir();

// Deletes directories on a thread of its own, in the order given. Deleting
// an unpacked tree takes a while, and on a file system that discards freed
// blocks as it frees them each deleted file waits for the device: done on
// the thread that hands out the work, it would hold up every worker.
class DirRemover {
public:
    DirRemover();
    // Deletes what is still queued, then ends the thread.
    ~DirRemover();
    DirRemover(const DirRemover&) = delete;
    DirRemover& operator=(const DirRemover&) = delete;
    void remove(TempDir dir);

private:
    Channel<TempDir> queue_;
    std::thread thread_;
};

class TempDirRegistry {
public:
    // Without a remover, directories are deleted by the caller of release.
    explicit TempDirRegistry(DirRemover* remover = nullptr) : remover_(remover) {}
    void register_dir(std::uint64_t key, std::uint64_t pending, TempDir dir);
    // Counts one child as ended; deletes the directory after the last.
    void release(std::uint64_t key, bool verbose);
    std::uint64_t next_key();

private:
    struct Entry {
        std::uint64_t pending;
        TempDir dir;
    };
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t next_key_ = 1;
    DirRemover* remover_;
};

}  // namespace corvel
