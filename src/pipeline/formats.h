// The format table: one row per extension says everything the program knows
// about a format (its route, its reader, how it is counted and whether it is
// read inside archives and attachments). Every list of extensions, every
// routing decision and every format-dependent choice is derived from it, so
// a new format is one row plus its reader.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/item_record.h"
#include "base/mailbox_sink.h"
#include "base/path_patterns.h"
#include "base/result.h"
#include "pipeline/work_item.h"

namespace corvel {

class OcrCache;

struct ParseContext {
    bool ocr_enabled = false;
    bool ocr_auto = false;  // only PDF pages without a text layer
    std::string ocr_lang = "eng";
    std::uint64_t ocr_max_pages = 500;
    OcrCache* ocr_cache = nullptr;
    // Text-like files (plain text, HTML, XML, RTF, flat OpenDocument) are
    // read up to this size.
    std::uint64_t max_text_bytes = 100000000;
    // No item's text (nor its HTML body) is longer than this; readers
    // whose text can outgrow their file stop building it here.
    std::uint64_t max_item_text_bytes = 100000000;
};

using ParseResult = Result<std::vector<ItemRecord>>;
// A document reader: one file in, item records or an error out.
using ReaderFn = ParseResult (*)(const WorkItem&, const ParseContext&);
// A mailbox reader streams its items to a sink in batches and always ends
// with the final batch.
using MailboxReaderFn = void (*)(const std::filesystem::path& path, const std::string& display_path,
                                 MailboxSink& sink, const PstRuntimeCounters& counters);

enum class FormatRoute {
    Document,  // parse_file under the parse timeout
    Mailbox,   // a mailbox thread of its own, streaming batches
    Archive,   // archive expansion into child work items
};

struct FormatRow {
    std::string_view extension;  // lower case, without the dot
    FormatRoute route = FormatRoute::Document;
    ReaderFn read = nullptr;           // Document route
    MailboxReaderFn stream = nullptr;  // Mailbox route
    bool legacy_office = false;        // counted in the Office metrics
    bool inner = true;                 // read inside archives and attachments
    bool libpff = false;               // counted in the mailbox library's metrics
    // Archive route: the format the container is unpacked as, which names
    // it in the manifest ("container_tar_gz") and prefixes its errors; and
    // whether it is one compressed file rather than a tree of entries.
    std::string_view archive_format = {};
    bool single_file = false;
    // The reader reads at most --max-text-bytes of the file (text, HTML,
    // XML, RTF): the rest of a larger file is never looked at.
    bool prefix_only = false;
};

// Every row, in the order the "No supported files found" message lists them.
const std::vector<FormatRow>& format_table();

// The row for a lower-case extension, or null.
const FormatRow* find_format(std::string_view extension);

// Extensions discovery turns into work items.
bool is_supported_extension(std::string_view extension);
// Extensions the archive expansion and the attachment fan-out turn into
// child work items.
bool is_supported_inner_extension(std::string_view extension);

// Whether the reader of this extension reads only the start of a file.
bool reads_prefix_only(std::string_view extension);

// Archives hold entries; mailboxes and messages hold attachments.
Holds files_held(std::string_view extension);

// The libraries the program opens at run time rather than links, one bit
// each: a run opens (and sets up, before its workers start) only those its
// files need.
enum NativeLibraries : unsigned {
    kNoNativeLibraries = 0,
    kCompoundFileLibrary = 1,  // libgsf
    kMimeLibrary = 2,          // GMime
    kArchiveLibrary = 4,       // libarchive
    kMailboxLibrary = 8,       // libpff
    kPdfLibrary = 16,          // the PDF plugin
    kEveryNativeLibrary = 31,
};

// What reading a file of this extension calls, to be opened before a
// worker reads it: for the top-level files before the workers start, for a
// container's children by the driver as it queues each one, so a run opens
// only what its files, and the files inside them, turn out to need. (The
// PDF plugin opens itself safely from any thread, see pdf_plugin().)
unsigned native_libraries(std::string_view extension);

// The archive format a file's name announces: its row's, except that a
// compressed single file after ".tar" ("a.tar.gz") is a compressed tarball
// ("tar_gz"); "zip" for a name without an archive row.
std::string archive_format_name(const std::filesystem::path& archive);
// Whether that format holds one compressed file rather than entries.
bool is_single_file_archive(std::string_view archive_format);

// ".zip, .pst, .msg, ..." in table order.
std::string supported_extensions_text();

}  // namespace corvel
