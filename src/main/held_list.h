// The files the ingest holds (sent to the workers, not yet ended), kept on
// disk where the supervising process finds them after the ingest died.
//
// The list changes twice per work item, so it is kept as a log: a line
// "+<id>\t<display path>" when a file is sent, "-<id>" when it ends, one
// write each. Rewriting the whole list on every change cost two system calls
// and grew with the list (an archive's children are all held at once). The
// log is compacted into a fresh file, renamed into place, once it is mostly
// ended entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/posix_file.h"

namespace corvel {

class HeldList {
public:
    // Starts an empty list at `file`; without a file nothing is kept.
    explicit HeldList(std::filesystem::path file);
    // A list that ends with nothing held is left empty, as after a run that
    // finished everything it started.
    ~HeldList();
    HeldList(HeldList&&) = default;
    HeldList& operator=(HeldList&&) = default;
    void hold(const std::string& id, const std::string& path);
    void release(const std::string& id);

private:
    void append(const std::string& line);
    void compact();

    std::filesystem::path file_;
    FileDescriptor fd_;
    std::map<std::string, std::string> held_;
    std::uint64_t log_bytes_ = 0;
    std::uint64_t held_bytes_ = 0;
};

// The files a list names as held, as (id, display path) in id order.
std::vector<std::pair<std::string, std::string>> read_held_list(const std::filesystem::path& file);

}  // namespace corvel
