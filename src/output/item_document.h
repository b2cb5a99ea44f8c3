// The output form of an item (ItemDocument), the item folder on disk with its
// item.json and attachment files, and the lineage stamp added afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/item_record.h"
#include "base/result.h"

namespace corvel {

struct AttachmentInfo {
    std::string filename;
    std::uint64_t size = 0;
    std::string content_type;  // as the message declares it (RawAttachment), else empty
    std::string path;          // relative to the item folder, e.g. attachments/a_1.txt
    // The name as the message gave it (every letter, and the characters a
    // file system refuses) when the safe file name differs from it.
    std::string original_filename{};
};

struct MailHeaders {
    std::string from;
    std::vector<std::string> to, cc, bcc;
    std::string subject, date, message_id, in_reply_to;
    std::vector<std::string> references;
    // Display names beside the addresses (one per address, empty where
    // there is none); written only when the item names someone.
    std::string from_name;
    std::vector<std::string> to_names, cc_names, bcc_names;
    bool has_names() const;
};

struct ItemMetadata {
    std::string item_type;
    MailHeaders headers;
    std::optional<CalendarInfo> calendar;
    std::vector<std::string> chunks;
    bool ocr_applied = false;
    std::string document_md5;
    // The key copies share, and the master's id on every copy but the
    // master; the language of the text. Left out while unset.
    std::optional<std::string> dedupe_key, duplicate_of;
    std::optional<std::string> language;
    std::optional<double> language_confidence;
    // Set only by stamp_lineage; left out of item.json while unset.
    std::optional<std::uint32_t> schema_version;
    std::optional<std::string> lineage_id, lineage_root_id;
    std::vector<std::string> lineage_path;
    std::optional<std::string> container_parent_id, relationship_type;
    std::optional<std::uint32_t> depth;
    // The top-level message or document whose family the item belongs to
    // (its own id when it heads one); set with the lineage.
    std::optional<std::string> family_id;
};

struct ItemSource {
    std::string file_path, folder_path;
};

struct ItemDocument {
    std::string content;
    ItemMetadata metadata;
    ItemSource source;
    std::vector<AttachmentInfo> attachments;
    std::string parent_id, thread_id;
};

// Pure. Chooses the content (body unless blank, else body_html), chunks it,
// and copies the record's fields. Strings that are not valid UTF-8 are
// repaired here (U+FFFD), so the digest, the chunks and the JSON agree.
ItemDocument build_item_document(const ItemRecord& record, std::vector<AttachmentInfo> attachments);

// Writes <output_dir>/<folder_path components>/item_NNNN/ with the attachment
// files and item.json, and returns the document written. Errors:
// "create dir error: {}", "attachments dir error: {}",
// "attachment write error: {}", "item.json create error: {}",
// "item.json serialize error: {}", "item.json write error: {}".
// `finish`, when given, completes the document before item.json is written
// (the lineage stamp, so the file names its own lineage id and its parent's).
Result<ItemDocument> write_item_files(const std::filesystem::path& output_dir,
                                      const ItemRecord& record, std::uint64_t ordinal,
                                      const std::function<void(ItemDocument&)>& finish = {});

// The attachment list when nothing is written locally: sanitised, untruncated
// names, byte counts, declared types and empty paths.
std::vector<AttachmentInfo> attachment_infos_without_output(const ItemRecord& record);

// Sets schema_version 2, the lineage fields, and depth = path length - 1
// (0 for an empty path); the family id when given.
void stamp_lineage(ItemDocument& doc, std::string lineage_id, std::string lineage_root_id,
                   std::vector<std::string> lineage_path, std::string container_parent_id,
                   std::string relationship_type, std::optional<std::string> family_id = {});

// The document of an item.json (as item_json writes it) read back; an
// error when the text is not such a document.
Result<ItemDocument> parse_item_json(std::string_view text);

// A confidence in hundredths as JSON writes it: "0.97", "1", "0".
std::string confidence_text(double confidence);

// safe_name (letters and digits of every script stay; separators, refused
// and invisible characters become '_'); "file" when nothing is left.
std::string sanitize_path_component(std::string_view text);

// The exact item.json bytes: two-space pretty JSON, keys in declaration
// order, unset optionals left out, no trailing newline.
std::string item_json(const ItemDocument& doc);

// `text`, an item.json as item_json wrote it, with `duplicate_of` set to
// `master` (hex digits): the same bytes as parsing, setting and writing it
// again, without either. Empty when the text is not of that shape (no
// dedupe key, or a duplicate_of already), for the caller to go the long way.
std::optional<std::string> item_json_with_duplicate_of(std::string_view text,
                                                       std::string_view master);

// Whether `text`, an item.json as item_json wrote it, already names
// `master` as the item it duplicates, found without parsing it.
bool item_json_marks_duplicate_of(std::string_view text, std::string_view master);

// The name of an item folder: "item_" and the ordinal padded to four digits.
std::string item_folder_name(std::uint64_t ordinal);

// The folder write_item_files writes the record into.
std::filesystem::path item_directory(const std::filesystem::path& output_dir,
                                     const ItemRecord& record, std::uint64_t ordinal);

}  // namespace corvel
