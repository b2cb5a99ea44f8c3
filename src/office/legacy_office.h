// Text of the binary Office formats (Word 97-2003 .doc, Excel .xls,
// PowerPoint .ppt). The entry operation opens the compound file and picks
// the reader by the streams it holds, not by the file's extension.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/cfb.h"
#include "base/encoding.h"
#include "base/note.h"
#include "base/result.h"

namespace corvel::office {

// Errors: "legacy office open error: {}", "legacy office cfb error: {}",
// "legacy office unsupported compound document layout", or the chosen
// reader's own error text.
// `notes`, when given, receives what a user should know about text that
// was read only in part ("legacy scan fallback" for Word files read by the
// byte scanner, repairs of damaged piece tables).
Result<std::string> extract_legacy_office_text(const std::filesystem::path& path);
Result<std::string> extract_legacy_office_text(const std::filesystem::path& path,
                                               std::vector<Note>& notes);

// The same, on an already opened compound file; streams larger than
// `max_stream` bytes are treated as unreadable.
Result<std::string> extract_legacy_office_text(
    const CompoundFile& file, std::size_t max_stream = std::numeric_limits<std::size_t>::max(),
    std::vector<Note>* notes = nullptr);

// The three readers, on an open compound file.
// Word: through the piece table; the byte scanner for files without a
// readable one (noted as "legacy scan fallback"). Encrypted files fail with
// "doc encrypted: password required".
Result<std::string> extract_doc_text(const CompoundFile& file, std::size_t max_stream,
                                     std::vector<Note>* notes = nullptr);
Result<std::string> extract_xls_text(const CompoundFile& file, std::size_t max_stream);
Result<std::string> extract_ppt_text(const CompoundFile& file, std::size_t max_stream,
                                     std::vector<Note>* notes = nullptr);

// The record walks on the bytes of one stream (for tests and fuzzing).
// `Workbook`/`Book` stream -> sheets; "xls extraction produced no text"
// when nothing is found.
Result<std::string> xls_workbook_text(Bytes workbook);
// `PowerPoint Document` stream -> slide texts; "ppt extraction produced no
// text" when nothing is found. With `current_edit` (the offset the Current
// User stream gives) only the live objects are read, the slides in the
// document's order; a damaged edit chain or persist directory falls back to
// all records in stream order, noted in `notes`.
Result<std::string> ppt_document_text(Bytes document);
Result<std::string> ppt_document_text(Bytes document, std::optional<std::uint32_t> current_edit,
                                      std::vector<Note>* notes);

// Number formatting of cell values: integral values as integers, others as
// the shortest round-trip decimal without exponent.
std::string format_xls_number(double value);

}  // namespace corvel::office
