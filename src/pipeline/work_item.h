// Work items (one file to handle) and the lineage identifiers that tie every
// file, container and item back to the top-level input it came from.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mailbox_part.h"

namespace corvel {

enum class WorkItemKind { File, Archive };

struct WorkItem {
    WorkItemKind kind = WorkItemKind::File;
    std::optional<std::uint64_t> container_key;
    std::filesystem::path path;
    std::filesystem::path output_dir;
    std::string extension;
    std::string id;
    std::string root_id;
    std::vector<std::string> lineage_path;
    std::string relationship_type;
    std::optional<std::string> container_parent_id;
    // The id of the top-level message or document whose attachments this
    // file descends from; absent for files found on disk and for entries
    // of archives that are no attachment (each of their items heads a
    // family of its own).
    std::optional<std::string> family_id;
    // What a user knows the file by: its input path, then the entry or
    // attachment names that lead to it ("in/mail.zip/2019/report.docx").
    // Include and exclude patterns are matched against it, never against
    // the scratch copy's path.
    std::string origin;
    // Where the part of `origin` below the input root starts
    // ("mail.zip/2019/report.docx"): the path the patterns see.
    std::size_t origin_root = 0;

    // Where the file comes from, as every record names it: the top-level
    // file relative to the input root (its name when the input is a single
    // file), then for each container it was taken from kSourceSeparator and
    // the path inside that container ("mail.zip!/2019/note.msg!/item_0001/
    // attachments/report.docx"). Never a scratch path, so two runs over one
    // tree name a file alike.
    std::string source;

    std::string_view relative_origin() const {
        return std::string_view(origin).substr(std::min(origin_root, origin.size()));
    }

    // Containers opened to reach this file: 0 for an input, one more for
    // each archive entry or attachment on the way. The depth limit counts
    // these, so an attached message costs one level, not two (its item and
    // its attachment).
    std::size_t container_depth = 0;

    // A top-level mailbox shared between shards: the part of its messages
    // this work item reads. Its id, folder and items are the mailbox's own.
    std::optional<MailboxPart> part;
    // SHA-256 of the file's bytes (lowercase hex) when whoever made the file
    // hashed them already (an attachment, saved from memory); empty: the
    // file is read to know it.
    std::string content_sha256;

    // The depth in the lineage (manifest, item.json): every file and item
    // on the way.
    std::size_t depth() const { return lineage_path.empty() ? 0 : lineage_path.size() - 1; }
};

// What the journal, the resume marks and the crash list know a work item
// by: its id, and for a part of a shared mailbox the part as well
// ("<id>:2/3"), since each shard finishes and resumes its own part.
std::string progress_key(const WorkItem& item);
// The id a progress key stands for.
std::string_view key_id(std::string_view key);
// Whether the work item writes its file's manifest record: a shared
// mailbox has one, written by its first part.
inline bool writes_file_record(const WorkItem& item) { return !item.part || item.part->index == 1; }

// Joins a container's source path and a path inside it.
inline constexpr std::string_view kSourceSeparator = "!/";

// SHA-1 over parent|kind|normalised path|ordinal as 40 lowercase hex digits.
std::string lineage_key(std::string_view parent, std::string_view kind, std::string_view path,
                        std::uint64_t ordinal);

// Trim Unicode white space, '\' to '/', Unicode lower case.
std::string normalize_lineage_path(std::string_view path);

// `rel_text` is the path relative to input_dir as text.
WorkItem make_top_level_item(const std::filesystem::path& file, std::string_view rel_text,
                             const std::filesystem::path& output_dir, std::string extension);

WorkItem make_archive_entry_item(const WorkItem& archive, const std::filesystem::path& entry,
                                 std::string_view rel_text, std::string extension);

// An attachment of the item whose folder is `item_dir` (below the parent's
// output directory): its items go under that folder's
// attachments_extracted/, and its source path is the parent's, the item
// folder and "attachments/<name>" inside it.
WorkItem make_attachment_item(const WorkItem& parent, std::string_view item_id,
                              const std::vector<std::string>& item_lineage,
                              const std::filesystem::path& item_dir,
                              std::uint64_t attachment_number, std::string_view file_name,
                              const std::filesystem::path& temp_file,
                              std::string_view attachment_name, std::string extension);

// The same for an item directly in the parent's output directory,
// item_<ordinal>.
WorkItem make_attachment_item(const WorkItem& parent, std::string_view item_id,
                              const std::vector<std::string>& item_lineage,
                              std::uint64_t item_ordinal, std::uint64_t attachment_number,
                              std::string_view file_name, const std::filesystem::path& temp_file,
                              std::string_view attachment_name, std::string extension);

struct ItemLineage {
    std::string item_id;
    std::string root_id;
    std::vector<std::string> lineage_path;
    std::string container_parent_id;
    // The family the item belongs to: the work item's, or the item itself
    // when it heads one.
    std::string family_id;
};

ItemLineage item_lineage(const WorkItem& work, std::string_view item_type,
                         std::string_view message_id, std::uint64_t ordinal);

}  // namespace corvel
