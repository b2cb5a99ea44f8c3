// exceptions.jsonl: one compact JSON line per file or item whose text could
// not be read completely, so that a user can find what the index misses
// and why, without reading every item:
//   {"id":…,"source_path":…,"kind":…,"reasons":[…]}
// The reasons are the reader's notes in a user's words: "encrypted:
// password required", "corrupt: <the reader's error>", "ocr_unavailable",
// "ocr_empty", "legacy scan fallback".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/note.h"
#include "base/result.h"
#include "output/buffered_writer.h"

namespace corvel {

// Every reader that refuses a password-protected file or part says so in
// its own words; the report gives them this one reason.
inline constexpr std::string_view kPasswordRequired = "encrypted: password required";

// The reasons among an item's notes, each once; facts about how the item
// was read (OCR applied, an image that simply shows no text, a guessed
// encoding) are not reasons. Empty when the text was read completely.
std::vector<std::string> exception_reasons(const std::vector<Note>& notes);

// The reason of a file or a part of it that failed: "{kind}: {message}",
// with the one reason above for a password.
std::string failure_reason(const Error& error);

class ExceptionsReport {
public:
    // Creates or truncates the file; the error is the system's description.
    static Result<ExceptionsReport> create(const std::filesystem::path& path);
    // Keeps the first `keep` bytes of an earlier run's report (all of it
    // when not given) and appends after them.
    static Result<ExceptionsReport> reopen(const std::filesystem::path& path,
                                           std::optional<std::uint64_t> keep);

    // Writes one line; nothing when `reasons` is empty. Error:
    // "exceptions report write error: {}".
    Status write(std::string_view id, std::string_view source_path, std::string_view kind,
                 const std::vector<std::string>& reasons);
    Status flush() { return writer_.flush(); }
    Result<std::uint64_t> flushed_size() { return writer_.flushed_size(); }

private:
    explicit ExceptionsReport(BufferedWriter writer) : writer_(std::move(writer)) {}
    BufferedWriter writer_;
    // Ids an earlier run's kept lines already list, with their kinds
    // (resumed runs only).
    std::unordered_set<std::string> listed_;
};

}  // namespace corvel
