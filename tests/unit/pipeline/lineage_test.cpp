/*
 * Checks how work items get their identity and place in the output. lineage_key turns a parent
 * key, a kind, a path and an ordinal into a digest; the make_*_item builders and item_lineage
 * chain those keys, so each item carries its root, its container parent, its lineage path and its
 * family. The tests build each item from the one before: a top-level file, an archive entry, a
 * message item, an attachment, and an entry nested inside that attachment. At each step they check
 * the id, the output folder, the "!/"-joined source path and the depth.
 */
#include <gtest/gtest.h>

#include "pipeline/work_item.h"

namespace corvel {
namespace {

TEST(LineageKey, DigestOfNormalisedParts) {
    // Expected digests computed independently (python hashlib) over the
    // joined, normalised text.
    struct Case {
        std::string parent, kind, path;
        // The ordinal is hashed with the other parts, so siblings that share a name still get
        // distinct keys.
        std::uint64_t ordinal;
        std::string digest;
    } cases[] = {
        {"", "input_file", "Sub\\Report.PDF", 0, "1bafdc7c3b1533c0e8c9dc3b028c6c8ef3665afa"},
        {"", "input_file", "  sub/report.pdf\n", 0, "1bafdc7c3b1533c0e8c9dc3b028c6c8ef3665afa"},
        {"", "input_file", "", 0, "87a3fe4c47f8be257c93fda00e98670e35ffaaec"},
        // The item key enters lower-cased like any path.
        {"p", "item", "3|EMAIL|<ABC@x>", 3, "b982defec93ae44669b6a825cd874b9d91a10223"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lineage_key(c.parent, c.kind, c.path, c.ordinal), c.digest) << c.path;
    }
    // Full Unicode lower-casing: capital I with dot above becomes i + U+0307.
    EXPECT_EQ(lineage_key("", "input_file", "Stra\u00dfe/\u0130x.doc", 0),
              "a3a027a91413076091d1111f3224f05e793f3130");
    // The kind is part of the key, so a zip and a plain file at the same path never share an id.
    EXPECT_NE(lineage_key("", "input_zip", "a.zip", 0), lineage_key("", "input_file", "a.zip", 0));
    // Two attachments with the same name under one item differ only by their ordinal.
    EXPECT_NE(lineage_key("x", "email_attachment", "a.pdf", 1),
              lineage_key("x", "email_attachment", "a.pdf", 2));
}

TEST(WorkItems, TopLevelEntryAttachmentAndItemLineage) {
    // The id uses the lower-cased relative path, while output_dir keeps its case and drops the
    // extension: "/out" plus "Sub/Report.PDF" gives "/out/Sub/Report".
    WorkItem top = make_top_level_item("/in/Sub/Report.PDF", "Sub/Report.PDF", "/out", "pdf");
    EXPECT_EQ(top.id, lineage_key("", "input_file", "sub/report.pdf", 0));
    EXPECT_EQ(top.root_id, top.id);
    EXPECT_EQ(top.lineage_path, std::vector<std::string>{top.id});
    EXPECT_EQ(top.relationship_type, "root");
    EXPECT_FALSE(top.container_parent_id);
    EXPECT_EQ(top.output_dir, "/out/Sub/Report");
    EXPECT_EQ(top.depth(), 0u);

    // An empty relative path writes straight into the output root, and its id is the empty-path
    // digest from the first test; its source falls back to the file name, "x.msg".
    WorkItem single = make_top_level_item("/in/x.msg", "", "/out", "msg");
    EXPECT_EQ(single.output_dir, "/out");
    EXPECT_EQ(single.id, "87a3fe4c47f8be257c93fda00e98670e35ffaaec");

    WorkItem zip = make_top_level_item("/in/a.zip", "a.zip", "/out", "zip");
    EXPECT_EQ(zip.kind, WorkItemKind::Archive);
    EXPECT_EQ(zip.id, lineage_key("", "input_zip", "a.zip", 0));
    // An entry's folder nests under its archive's folder without the extension: "/out/a" plus
    // "d/b".
    WorkItem entry = make_archive_entry_item(zip, "/tmp/x/d/b.docx", "d/b.docx", "docx");
    EXPECT_EQ(entry.id, lineage_key(zip.id, "archive_entry", "d/b.docx", 0));
    EXPECT_EQ(entry.output_dir, "/out/a/d/b");
    EXPECT_EQ(entry.container_parent_id, zip.id);
    EXPECT_EQ(entry.lineage_path, (std::vector<std::string>{zip.id, entry.id}));
    EXPECT_EQ(entry.relationship_type, "archive_entry");
    EXPECT_EQ(zip.source, "a.zip");
    EXPECT_EQ(entry.source, "a.zip!/d/b.docx");

    // The item key hashes "ordinal|kind|key" as text under the container's id, and the lineage
    // path grows by one entry.
    ItemLineage item = item_lineage(top, "email", "", 1);
    EXPECT_EQ(item.item_id, lineage_key(top.id, "item", "1|email|", 1));
    EXPECT_EQ(item.lineage_path.size(), 2u);  // depth 1
    EXPECT_EQ(item.container_parent_id, top.id);

    // 7 is the item number, which becomes the "item_0007" folder; 2 is the ordinal in the key.
    // Only the last extension is stripped from the folder name, so x.tar.gz becomes x.tar. Depth 2
    // counts the item and the attachment below the file.
    WorkItem att = make_attachment_item(top, item.item_id, item.lineage_path, 7, 2, "x.tar.gz",
                                        "/tmp/c/x.tar.gz", "x.tar.gz", "gz");
    EXPECT_EQ(att.id, lineage_key(item.item_id, "email_attachment", "x.tar.gz", 2));
    EXPECT_EQ(att.output_dir, "/out/Sub/Report/item_0007/attachments_extracted/x.tar");
    EXPECT_EQ(att.depth(), 2u);
    EXPECT_EQ(att.root_id, top.id);
    EXPECT_EQ(att.container_parent_id, item.item_id);
    // An item read from the attachment adds one more level, so its depth is 3.
    EXPECT_EQ(item_lineage(att, "document", "", 1).lineage_path.size() - 1, 3u);
    EXPECT_EQ(top.source, "Sub/Report.PDF");
    EXPECT_EQ(single.source, "x.msg");
    EXPECT_EQ(att.source, "Sub/Report.PDF!/item_0007/attachments/x.tar.gz");

    // A mailbox item lives in its folder; so do its attachments' items, and
    // the source path says which item of which folder they came from.
    WorkItem pst = make_archive_entry_item(zip, "/tmp/x/box.pst", "mail/box.pst", "pst");
    // Here the item's folder is passed as a path, not a number, and both output_dir and source
    // follow that folder under the mailbox's output.
    WorkItem in_folder =
        make_attachment_item(pst, item.item_id, item.lineage_path,
                             pst.output_dir / "Top of Personal Folders" / "Début" / "item_0003", 1,
                             "r.docx", "/tmp/c/r.docx", "r.docx", "docx");
    EXPECT_EQ(in_folder.output_dir,
              "/out/a/mail/box/Top of Personal Folders/Début/item_0003/attachments_extracted/r");
    EXPECT_EQ(in_folder.source,
              "a.zip!/mail/box.pst!/Top of Personal Folders/Début/item_0003/attachments/r.docx");
    // A nested entry's source is its container's source plus "!/" and its own path.
    WorkItem nested = make_archive_entry_item(in_folder, "/tmp/d/n.txt", "n.txt", "txt");
    EXPECT_EQ(nested.source, in_folder.source + "!/n.txt");
}

// A family is headed by the first item that is no attachment: a message in a
// mailbox or a document of an archive on disk heads its own; what its
// attachments hold, archives and attached messages included, joins it.
TEST(WorkItems, FamiliesFollowAttachmentsNotContainers) {
    WorkItem zip = make_top_level_item("/in/a.zip", "a.zip", "/out", "zip");
    WorkItem pst = make_archive_entry_item(zip, "/tmp/x/box.pst", "box.pst", "pst");
    // A container heads no family; the first message inside it heads its own (see below).
    EXPECT_FALSE(pst.family_id);
    ItemLineage message = item_lineage(pst, "email", "<m@x>", 3);
    EXPECT_EQ(message.family_id, message.item_id);

    WorkItem attached_zip = make_attachment_item(pst, message.item_id, message.lineage_path, 3, 1,
                                                 "b.zip", "/tmp/c/b.zip", "b.zip", "zip");
    // Everything reached through the message's attachments keeps the message's family: the
    // attached archive, its entries and their items.
    EXPECT_EQ(attached_zip.family_id, message.item_id);
    WorkItem inner_msg = make_archive_entry_item(attached_zip, "/tmp/d/f.msg", "f.msg", "msg");
    EXPECT_EQ(inner_msg.family_id, message.item_id);
    ItemLineage inner = item_lineage(inner_msg, "email", "", 1);
    EXPECT_EQ(inner.family_id, message.item_id);
    WorkItem deeper = make_attachment_item(inner_msg, inner.item_id, inner.lineage_path, 1, 1,
                                           "r.pdf", "/tmp/e/r.pdf", "r.pdf", "pdf");
    EXPECT_EQ(item_lineage(deeper, "document", "", 1).family_id, message.item_id);
}

// Ids depend only on the relative path, so moving the input or output root keeps every id.
TEST(WorkItems, SameTreeUnderAnotherRootKeepsIds) {
    EXPECT_EQ(make_top_level_item("/a/in/x/y.pdf", "x/y.pdf", "/o1", "pdf").id,
              make_top_level_item("/b/other/x/y.pdf", "x/y.pdf", "/o2", "pdf").id);
}

}  // namespace
}  // namespace corvel
