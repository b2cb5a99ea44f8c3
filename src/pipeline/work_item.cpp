/*
 * Builds work items for top-level inputs, archive entries and attachments, and lineage for items
 * found inside a file. Each gets an id from lineage_key, a Sha1 hex digest of parent id, kind,
 * normalised path and ordinal, so rerunning over the same inputs gives the same ids. A child
 * copies its parent's root id, appends its own id to the parent's lineage path, is one container
 * deeper and names the parent as container_parent_id. Its output_dir, origin and source extend the
 * parent's.
 */
#include "pipeline/work_item.h"

#include <fmt/format.h>

#include <array>

#include "base/digest.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "pipeline/formats.h"

namespace corvel {

// Trims, turns backslashes into slashes and lowercases, so "Mail\Inbox.PST" and "mail/inbox.pst"
// hash to the same id.
std::string normalize_lineage_path(std::string_view path) {
    std::string text(trim_unicode(path));
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return to_lower_unicode(text);
}

std::string progress_key(const WorkItem& item) {
    // A split item's parts get "id:index/count", for example "ab12:2/5", so each part's progress
    // is tracked apart from the others.
    if (!item.part) return item.id;
    return fmt::format("{}:{}/{}", item.id, item.part->index, item.part->count);
}

// Reverses progress_key by taking the text before the first ':'; a key with no ':' comes back
// whole, because find gives npos and substr(0, npos) is the entire string.
std::string_view key_id(std::string_view key) { return key.substr(0, key.find(':')); }

std::string lineage_key(std::string_view parent, std::string_view kind, std::string_view path,
                        std::uint64_t ordinal) {
    Sha1 sha;
    sha.update(parent);
    sha.update(std::string_view("|"));
    sha.update(kind);
    sha.update(std::string_view("|"));
    sha.update(normalize_lineage_path(path));
    sha.update(std::string_view("|"));
    // The largest 64-bit ordinal has 20 decimal digits, so 24 characters always hold it without a
    // terminator.
    std::array<char, 24> digits;
    auto end = fmt::format_to(digits.data(), "{}", ordinal);
    sha.update(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
    return sha.hex_digest();
}

namespace {
WorkItemKind kind_for(std::string_view ext) {
    const FormatRow* row = find_format(ext);
    // Only archive-route rows give Archive; mailboxes, documents and unknown extensions are File.
    return row != nullptr && row->route == FormatRoute::Archive ? WorkItemKind::Archive
                                                                : WorkItemKind::File;
}
}  // namespace

WorkItem make_top_level_item(const std::filesystem::path& file, std::string_view rel_text,
                             const std::filesystem::path& output_dir, std::string extension) {
    WorkItem w;
    w.kind = kind_for(extension);
    w.path = file;
    std::filesystem::path sub = output_subdir(rel_text);
    // An empty subfolder means the item writes directly into output_dir.
    w.output_dir = sub.empty() ? output_dir : output_dir / sub;
    w.id =
        lineage_key("", w.kind == WorkItemKind::Archive ? "input_zip" : "input_file", rel_text, 0);
    w.root_id = w.id;
    w.lineage_path = {w.id};
    w.relationship_type = "root";
    w.extension = std::move(extension);
    w.origin = path_text(file);
    w.source = rel_text.empty() ? path_text(file.filename()) : output_rel_path(rel_text);
    // The input itself (a single file) is known by its name.
    const std::string name = path_text(file.filename());
    const std::string_view below = rel_text.empty() ? std::string_view(name) : rel_text;
    const std::string_view origin = w.origin;
    // origin_root is where the relative part starts in origin: origin "/data/in/a/b.pst" with
    // rel_text "a/b.pst" gives 9. When origin does not end with it, the field keeps its default.
    if (origin.size() >= below.size() && origin.substr(origin.size() - below.size()) == below) {
        w.origin_root = origin.size() - below.size();
    }
    return w;
}

WorkItem make_archive_entry_item(const WorkItem& archive, const std::filesystem::path& entry,
                                 std::string_view rel_text, std::string extension) {
    WorkItem w;
    w.kind = kind_for(extension);
    w.path = entry;
    std::filesystem::path sub = output_subdir(rel_text);
    w.output_dir = sub.empty() ? archive.output_dir : archive.output_dir / sub;
    // The ordinal is always 0 here, so the entry's relative path alone tells entries of one
    // archive apart.
    w.id = lineage_key(archive.id, "archive_entry", rel_text, 0);
    w.root_id = archive.root_id;
    w.lineage_path = archive.lineage_path;
    w.lineage_path.push_back(w.id);
    w.relationship_type = "archive_entry";
    w.container_depth = archive.container_depth + 1;
    w.container_parent_id = archive.id;
    w.family_id = archive.family_id;
    w.extension = std::move(extension);
    w.origin = fmt::format("{}/{}", archive.origin, rel_text);
    w.origin_root = archive.origin_root;
    w.source = fmt::format("{}{}{}", archive.source, kSourceSeparator, output_rel_path(rel_text));
    return w;
}

WorkItem make_attachment_item(const WorkItem& parent, std::string_view item_id,
                              const std::vector<std::string>& item_lineage,
                              const std::filesystem::path& item_dir,
                              std::uint64_t attachment_number, std::string_view file_name,
                              const std::filesystem::path& temp_file,
                              std::string_view attachment_name, std::string extension) {
    WorkItem w;
    w.kind = kind_for(extension);
    w.path = temp_file;
    std::filesystem::path folder =
        output_subdir(attachment_folder_name(attachment_name, attachment_number), false);
    w.output_dir = item_dir / "attachments_extracted" / folder;
    // Hashing the attachment number as well keeps two attachments with the same name under one
    // item on different ids.
    w.id = lineage_key(item_id, "email_attachment", file_name, attachment_number);
    w.root_id = parent.root_id;
    w.lineage_path = item_lineage;
    w.lineage_path.push_back(w.id);
    w.relationship_type = "email_attachment";
    w.container_depth = parent.container_depth + 1;
    w.container_parent_id = std::string(item_id);
    // An attachment of an attachment stays in the family of the message
    // (or document) that heads it.
    w.family_id = parent.family_id ? *parent.family_id : std::string(item_id);
    w.extension = std::move(extension);
    w.origin = fmt::format("{}/{}", parent.origin, attachment_name);
    w.origin_root = parent.origin_root;
    // The item's place inside its container, as its folder is named.
    const std::string inside = path_text(item_dir.lexically_relative(parent.output_dir));
    w.source = fmt::format("{}{}{}{}attachments/{}", parent.source, kSourceSeparator,
                           inside.empty() || inside == "." ? "" : inside,
                           inside.empty() || inside == "." ? "" : "/", attachment_name);
    return w;
}

WorkItem make_attachment_item(const WorkItem& parent, std::string_view item_id,
                              const std::vector<std::string>& item_lineage,
                              std::uint64_t item_ordinal, std::uint64_t attachment_number,
                              std::string_view file_name, const std::filesystem::path& temp_file,
                              std::string_view attachment_name, std::string extension) {
    return make_attachment_item(
        parent, item_id, item_lineage, parent.output_dir / fmt::format("item_{:04}", item_ordinal),
        attachment_number, file_name, temp_file, attachment_name, std::move(extension));
}

ItemLineage item_lineage(const WorkItem& work, std::string_view item_type,
                         std::string_view message_id, std::uint64_t ordinal) {
    ItemLineage l;
    // Ordinal, item type and message id all enter the hashed path; without a family of its own the
    // work item's items each head a family named by their own id.
    l.item_id = lineage_key(work.id, "item",
                            fmt::format("{}|{}|{}", ordinal, item_type, message_id), ordinal);
    l.root_id = work.root_id;
    l.lineage_path = work.lineage_path;
    l.lineage_path.push_back(l.item_id);
    l.container_parent_id = work.id;
    l.family_id = work.family_id ? *work.family_id : l.item_id;
    return l;
}

}  // namespace corvel
