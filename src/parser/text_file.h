// Plain text, HTML, XML and RTF files: the bytes of a file read up to a size
// limit, their encoding guessed, and the text handed to the matching
// converter.
//
// The encoding guess is ordered so that the common cases never reach a
// heuristic (see mail/charset.h); HTML files also heed their own
// <meta charset>.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/note.h"
#include "base/result.h"

namespace corvel {

inline constexpr std::uint64_t kDefaultMaxTextBytes = 100'000'000;

// The first `limit` bytes of a file; `total` is the file's full size, so
// `total > bytes.size()` tells that the rest was never read.
struct TextFileBytes {
    std::vector<std::uint8_t> bytes;
    std::uint64_t total = 0;
    bool cut() const { return total > bytes.size(); }
};

// "{label} read error: {}" on an unreadable file.
Result<TextFileBytes> read_text_file_bytes(const std::filesystem::path& path, std::uint64_t limit,
                                           std::string_view label);

// Text of bytes of unknown encoding as UTF-8 (sniff_and_decode: a BOM,
// UTF-32/16 by their NULs, ISO-2022, UTF-8, else a detector's legacy code
// page). Never fails; a guessed encoding is noted in `notes` when given.
std::string decode_document_bytes(Bytes bytes, std::vector<Note>* notes = nullptr);

// Character data of an XML document, one text node per line, in document
// order. CDATA sections are text; a node that is not well-formed (an entity
// XML does not declare, a bare '&') is read as HTML would read it and counted
// in `recovered`. On a syntax error the text read so far is kept and `error`
// is set.
std::string xml_document_text(std::string_view xml, std::string& error,
                              std::size_t* recovered = nullptr);

// What one text-like file yields: its text and the status list.
struct TextDocument {
    std::string text;
    std::vector<Note> notes;
};

enum class TextKind { plain, html, xml, rtf };

// The reader behind .txt/.csv/.tsv/.md/.log (plain: control characters other
// than white space dropped), .html/.htm, .xml and
// .rtf files. A file larger than `limit` is read only up to it and a note
// "{label} cut at {limit} of {total} bytes" joins the status list; a file
// that cannot be read is an error ("{label} read error: {}").
Result<TextDocument> read_text_document(const std::filesystem::path& path, TextKind kind,
                                        std::uint64_t limit);

}  // namespace corvel
