// The line formats: JSON string escaping, the buffered writer, the hierarchy
// manifest and the chunk export.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "output/buffered_writer.h"
#include "output/item_document.h"
#include "output/json_text.h"
#include "output/manifest.h"
#include "output/rag_export.h"
#include "scratch_dir.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::scratch_dir;

// Splits on '\n' with getline, so a trailing newline adds no empty last entry and the count equals
// the number of records written; empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(JsonText, EscapesLikeStandardJson) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain / text", R"("plain / text")"},
        {"\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"Grüße 日本 \U0001F600", "\"Grüße 日本 \U0001F600\""},
        {"\uFFFD kept", "\"\uFFFD kept\""},
        {std::string("a\xFF"
                     "b"),
         "\"a\uFFFDb\""},
        {std::string("\xE2\x82"
                     "A"),
         "\"\uFFFDA\""},                                          // truncated sequence, A survives
        {std::string("\xED\xA0\x80"), "\"\uFFFD\uFFFD\uFFFD\""},  // encoded surrogate
        {std::string("end\xF0\x9F\x98"), "\"end\uFFFD\""},
    };
    // Besides the exact text, the parser check confirms that every output, including the replaced
    // bytes, is a valid JSON string.
    for (const auto& [in, out] : cases) {
        std::string text;
        // The sink appends what write_string produces to text, which starts empty for each case.
        json::StringSink sink{text};
        json::write_string(sink, in);
        EXPECT_EQ(text, out);
        EXPECT_TRUE(nlohmann::json::accept(text)) << text;
    }
}

// Short "i," pieces are mixed with three 20000-byte runs, so any switch between buffering and
// passing data straight through must still keep the bytes in order.
TEST(BufferedWriter, KeepsOrderAcrossSmallAndLargeWrites) {
    const fs::path dir = scratch_dir();
    std::string expected;
    {
        auto writer = BufferedWriter::create(dir / "out.txt");
        ASSERT_TRUE(writer.ok()) << writer.error();
        for (int i = 0; i < 3000; ++i) {
            std::string piece = std::to_string(i) + ",";
            // Only for i = 999, 1999 and 2999; for example, i = 1999 gives 'a' + 1, a run of 20000
            // 'b's.
            if (i % 1000 == 999) piece = std::string(20000, static_cast<char>('a' + i / 1000));
            ASSERT_TRUE(writer->write(piece).ok());
            expected += piece;
        }
        // The moved-to writer must carry along both the still-buffered bytes and the open file, so
        // "tail" lands after them.
        BufferedWriter moved = std::move(writer).value();
        ASSERT_TRUE(moved.write("tail").ok());
        expected += "tail";
        // Destruction flushes what is still buffered.
    }
    EXPECT_EQ(read_file(dir / "out.txt"), expected);

    // The error text is the system's message for the failed open, here the one for a missing
    // parent directory.
    auto missing = BufferedWriter::create(dir / "no/such/dir/file");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
}

// The size a resumed run keeps must be what is on disk, after creating,
// after reopening below, at and past the end, and across unbuffered writes.
TEST(BufferedWriter, FlushedSizeIsTheFileSize) {
    const fs::path dir = scratch_dir();
    const fs::path path = dir / "out.txt";
    {
        auto writer = BufferedWriter::create(path);
        ASSERT_TRUE(writer.ok()) << writer.error();
        ASSERT_TRUE(writer->write("0123456789").ok());
        // Ten bytes were only just written, yet the size is 10, so flushed_size counts bytes that
        // may still be pending and must agree with the file afterwards.
        auto size = writer->flushed_size();
        ASSERT_TRUE(size.ok()) << size.error();
        EXPECT_EQ(*size, 10u);
        // Three buffers' worth forces data to the file during the write itself; the size must
        // still match file_size exactly.
        ASSERT_TRUE(writer->write(std::string(3 * BufferedWriter::kCapacity, 'x')).ok());
        size = writer->flushed_size();
        ASSERT_TRUE(size.ok()) << size.error();
        EXPECT_EQ(*size, fs::file_size(path));
    }
    // Here full = 10 + 3 * kCapacity.
    const std::uint64_t full = fs::file_size(path);
    struct Case {
        std::uint64_t keep;
        std::uint64_t expected_start;
    };
    // Each iteration reopens the file the previous one left. Trace: keep full+100 on a file of
    // size full is clamped to full (full+3 after "abc"); keep full trims that back to full; keep 4
    // cuts to "0123" and gives 7; keep 0 empties it and gives 3.
    for (const Case c : {Case{full + 100, full}, Case{full, full}, Case{4, 4}, Case{0, 0}}) {
        auto writer = BufferedWriter::reopen(path, c.keep);
        ASSERT_TRUE(writer.ok()) << writer.error();
        ASSERT_TRUE(writer->write("abc").ok());
        auto size = writer->flushed_size();
        ASSERT_TRUE(size.ok()) << size.error();
        EXPECT_EQ(*size, c.expected_start + 3) << "keep " << c.keep;
        EXPECT_EQ(*size, fs::file_size(path)) << "keep " << c.keep;
    }
    // After the last case, keep 0, only the bytes written since reopening remain.
    EXPECT_EQ(read_file(path), "abc");
}

// /dev/full opens fine but every write to it fails with ENOSPC, so an error can appear only when
// bytes actually reach the device.
TEST(BufferedWriter, ReportsFailedWrites) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    auto writer = BufferedWriter::create("/dev/full");
    ASSERT_TRUE(writer.ok()) << writer.error();
    EXPECT_TRUE(writer->write("small").ok());  // only buffered
    Status s = writer->flush();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "No space left on device");
    // A write larger than the buffer reaches the device during the call and reports the failure at
    // once.
    EXPECT_FALSE(writer->write(std::string(10000, 'x')).ok());
}

// A root node: root_id is its own id, parent_id is left unset, and depth is 0.
HierarchyRecord source_record() {
    HierarchyRecord r;
    r.id = sha1_hex("file");
    r.root_id = r.id;
    r.kind = "source_pst";
    r.name = "box.pst";
    r.source_path = "C:\\in\\box.pst";
    r.relationship_type = "root";
    r.depth = 0;
    r.status = "parsed";
    return r;
}

// The item copies the source, so it keeps the source's root_id and source_path. The third call
// repeats an id already written, and the expected text shows the changed name never appears.
TEST(HierarchyManifest, ExactLinesAndDuplicateIds) {
    const fs::path dir = scratch_dir();
    HierarchyRecord source = source_record();
    HierarchyRecord item = source;
    item.id = sha1_hex("item");
    item.parent_id = source.id;
    item.kind = "item";
    item.name = "Grüße \"x\"";
    item.relationship_type = "derived_item";
    item.depth = 1;
    {
        auto manifest = HierarchyManifest::create(dir / "hierarchy.manifest.jsonl");
        ASSERT_TRUE(manifest.ok()) << manifest.error();
        ASSERT_TRUE(manifest->write_hierarchy_record(source).ok());
        ASSERT_TRUE(manifest->write_hierarchy_record(item).ok());
        HierarchyRecord again = source;
        again.name = "changed";
        ASSERT_TRUE(manifest->write_hierarchy_record(again).ok());  // already written: nothing
        ASSERT_TRUE(manifest->flush().ok());
    }
    const std::string text = read_file(dir / "hierarchy.manifest.jsonl");
    // The expected text pins key order and spacing; an unset parent_id is written as JSON null,
    // not as an empty string.
    const std::string expected =
        R"({"id":")" + source.id + R"(","root_id":")" + source.id +
        R"(","parent_id":null,"kind":"source_pst","name":"box.pst","source_path":"C:\\in\\box.pst",)"
        R"("relationship_type":"root","depth":0,"status":"parsed"})"
        "\n"
        R"({"id":")" +
        item.id + R"(","root_id":")" + source.id + R"(","parent_id":")" + source.id +
        R"(","kind":"item","name":"Grüße \"x\"","source_path":"C:\\in\\box.pst",)"
        R"("relationship_type":"derived_item","depth":1,"status":"parsed"})"
        "\n";
    EXPECT_EQ(text, expected);
    // hierarchy_record_json yields the manifest line without its newline.
    EXPECT_EQ(hierarchy_record_json(item) + "\n", lines_of(text)[1] + "\n");
}

TEST(HierarchyManifest, ItemNodeNames) {
    // Surrounding whitespace, including U+00A0, is trimmed; an empty or blank name falls back to
    // kind + "_" + index.
    EXPECT_EQ(item_node_name("  word\u00A0", "email", 3), "word");
    EXPECT_EQ(item_node_name("", "email", 3), "email_3");
    EXPECT_EQ(item_node_name(" \t ", "document", 12), "document_12");
}

TEST(HierarchyManifest, WrittenIdsTellEveryIdApart) {
    // insert returns true only the first time a text is seen, and size counts distinct texts.
    WrittenIds ids;
    std::vector<std::string> all;
    for (int i = 0; i < 20000; ++i) all.push_back(sha1_hex(std::to_string(i)));
    // Texts that are not lowercase lineage ids are kept as they are.
    all.push_back(std::string(40, 'A'));
    // Uppercase and lowercase runs of the same length are separate entries, so no case folding
    // happens.
    all.push_back(std::string(40, 'a'));
    all.push_back("");
    all.push_back(std::string(40, '0'));
    for (const auto& id : all) EXPECT_TRUE(ids.insert(id)) << id;
    for (const auto& id : all) EXPECT_FALSE(ids.insert(id)) << id;
    EXPECT_EQ(ids.size(), all.size());
}

// A record counts as written only once its line is: a failed one is tried
// again (and fails again here) rather than silently counted as done.
TEST(HierarchyManifest, FailedLineIsRetried) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    auto manifest = HierarchyManifest::create("/dev/full");
    ASSERT_TRUE(manifest.ok());
    HierarchyRecord big = source_record();
    big.name = std::string(9000, 'n');  // larger than the buffer: written through at once
    // At 9000 bytes the line reaches the device during the call, so the failure is reported here
    // rather than at a later flush.
    Status s = manifest->write_hierarchy_record(big);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "hierarchy record write error: No space left on device");
    // Failing a second time shows that the first failure did not record the id; otherwise this
    // call would return ok without writing.
    Status again = manifest->write_hierarchy_record(big);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "hierarchy record write error: No space left on device");
}

// The subject has surrounding spaces so the trimmed title ("Re: hi") can be checked; no extra
// parts are passed.
ItemDocument rag_document() {
    ItemRecord record;
    record.item_type = "note";
    record.subject = "  Re: hi  ";
    record.body = "hello";
    record.file_path = "C:\\data\\box.pst";
    record.folder_path = "Inbox";
    record.thread_id = "t1";
    return build_item_document(record, {});
}

// Each call creates or truncates the file, and the writer's scope closes before reading so the
// whole output is on disk.
std::string export_lines(const fs::path& file, const std::vector<ItemDocument>& docs) {
    {
        auto writer = BufferedWriter::create(file);
        EXPECT_TRUE(writer.ok());
        for (const auto& doc : docs) EXPECT_TRUE(export_item_chunks(*writer, doc).ok());
        EXPECT_TRUE(writer->flush().ok());
    }
    return read_file(file);
}

TEST(RagExport, ExactLineOfAStampedDocument) {
    const fs::path dir = scratch_dir();
    ItemDocument doc = rag_document();
    // The three-entry path r1 → w1 → i1 goes with depth 2 in the expected line; lineage_id and
    // lineage_root_id come from the first two arguments.
    stamp_lineage(doc, "i1", "r1", {"r1", "w1", "i1"}, "w1", "derived_item");
    doc.metadata.language = "de";
    // SHA-1 of C:\data\box.pst|Inbox|note|hello.
    const std::string id = "84a4306286d92fa1766d54559f219486b850041f";
    const std::string expected =
        R"({"chunk_id":")" + id + R"(:0","document_id":")" + id +
        R"(","text":"hello","metadata":{"schema_version":1,"source_uri":"file://C:/data/box.pst",)"
        R"("source_file":"C:\\data\\box.pst","source_folder":"Inbox","item_type":"note","thread_id":"t1",)"
        R"("parent_id":"","lineage_id":"i1","lineage_root_id":"r1","relationship_type":"derived_item",)"
        R"("depth":2,"title":"Re: hi","language":"de","chunk_index":0}})"
        "\n";
    EXPECT_EQ(export_lines(dir / "chunks.rag.jsonl", {doc}), expected);
}

// The lineage id replaces the hash only when file_path lies strictly inside temp_root after "." is
// collapsed and a trailing slash is ignored. An empty root, a sibling sharing a prefix, the root
// itself, or a ".." that leaves it all keep the hash.
TEST(RagExport, FilesUnpackedByTheRunAreNamedByLineageId) {
    ItemDocument doc = rag_document();
    stamp_lineage(doc, "i1", "r1", {"r1", "i1"}, "r1", "derived_item");
    struct Case {
        const char* file_path;
        const char* temp_root;
        bool by_lineage;
    } cases[] = {
        {"/out/temp/corvel-Ab12Cd/a.pdf", "/out/temp", true},
        {"/out/./temp/corvel-Ab12Cd/a.pdf", "/out/temp/", true},
        {"/out/temp/corvel-Ab12Cd/a.pdf", "", false},
        {"/out/temporary/a.pdf", "/out/temp", false},
        {"/out/temp", "/out/temp", false},
        {"/out/temp/../x/a.pdf", "/out/temp", false},
    };
    for (const auto& c : cases) {
        ItemDocument d = doc;
        d.source.file_path = c.file_path;
        // Without a temporary root: the content hash, which names the path.
        const std::string hashed = rag_document_id(d);
        EXPECT_EQ(hashed.size(), 40u);
        EXPECT_EQ(rag_document_id(d, c.temp_root), c.by_lineage ? "i1" : hashed)
            << c.file_path << " in " << c.temp_root;
    }
    // A message id still wins.
    doc.metadata.headers.message_id = "<m@x>";
    doc.source.file_path = "/out/temp/corvel-Ab12Cd/a.msg";
    EXPECT_EQ(rag_document_id(doc, "/out/temp"), "<m@x>");
}

TEST(RagExport, IdsTitlesAndSkippedChunks) {
    const fs::path dir = scratch_dir();

    ItemDocument unstamped = rag_document();
    unstamped.source.file_path = "";
    unstamped.metadata.headers.subject = "";

    ItemDocument blank_id = rag_document();
    blank_id.metadata.headers.message_id = "  ";

    ItemDocument with_id = rag_document();
    with_id.metadata.headers.message_id = " <a@b> ";
    with_id.metadata.chunks = {"A", "   ", "B"};

    ItemDocument blank_content = rag_document();
    blank_content.content = " \n ";
    blank_content.metadata.chunks.clear();

    ItemDocument content_only = rag_document();
    content_only.metadata.chunks.clear();  // no chunks: the content is the one chunk

    // Five documents give five lines: one each from unstamped, blank_id and content_only, two from
    // with_id once its blank chunk is dropped, and none from blank_content.
    const auto lines = lines_of(export_lines(
        dir / "chunks.rag.jsonl", {unstamped, blank_id, with_id, blank_content, content_only}));
    ASSERT_EQ(lines.size(), 5u);
    std::vector<nlohmann::ordered_json> parsed;
    for (const auto& line : lines) parsed.push_back(nlohmann::ordered_json::parse(line));

    const auto& m0 = parsed[0]["metadata"];
    // No lineage stamp leaves the four lineage fields null; an empty path gives an empty
    // source_uri, and an empty subject gives a null title.
    EXPECT_EQ(m0["source_uri"], "");
    EXPECT_TRUE(m0["title"].is_null());
    for (const char* key : {"lineage_id", "lineage_root_id", "relationship_type", "depth"}) {
        EXPECT_TRUE(m0[key].is_null()) << key;
    }
    // A blank message id gives the content digest; equal inputs, equal ids.
    EXPECT_EQ(parsed[1]["document_id"], "84a4306286d92fa1766d54559f219486b850041f");
    EXPECT_EQ(parsed[4]["document_id"], parsed[1]["document_id"]);
    EXPECT_EQ(parsed[1]["metadata"]["title"], "Re: hi");

    // A non-blank message id is written as given, spaces included, and chunk_id is built from that
    // untrimmed id.
    EXPECT_EQ(parsed[2]["document_id"], " <a@b> ");
    EXPECT_EQ(parsed[2]["chunk_id"], " <a@b> :0");
    EXPECT_EQ(parsed[2]["text"], "A");
    // The skipped blank chunk still uses index 1, so "B" keeps its position as index 2.
    EXPECT_EQ(parsed[3]["chunk_id"], " <a@b> :2");
    EXPECT_EQ(parsed[3]["text"], "B");
    EXPECT_EQ(parsed[3]["metadata"]["chunk_index"], 2);

    EXPECT_EQ(parsed[4]["text"], "hello");
}

TEST(RagExport, FailuresNameTheStep) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const fs::path dir = scratch_dir();
    ItemDocument doc = rag_document();

    // Measure one line so that a second one fills the buffer exactly; the
    // newline is then the write that meets the full device.
    doc.metadata.chunks = {"x"};
    // base is the probe line's length without the one-character chunk text and the newline, so a
    // chunk of kCapacity - base 'x's makes the JSON exactly kCapacity bytes.
    const std::size_t base =
        export_lines(dir / "probe.jsonl", {doc}).size() - 2;  // minus "x" and "\n"
    doc.metadata.chunks = {std::string(BufferedWriter::kCapacity - base, 'x')};
    {
        auto writer = BufferedWriter::create("/dev/full");
        ASSERT_TRUE(writer.ok());
        Status s = export_item_chunks(*writer, doc);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "write newline error: No space left on device");
    }

    // A chunk larger than the buffer fails while its JSON is written, and
    // the chunks after it are not tried.
    doc.metadata.chunks = {std::string(10000, 'y'), "z"};
    auto writer = BufferedWriter::create("/dev/full");
    ASSERT_TRUE(writer.ok());
    Status s = export_item_chunks(*writer, doc);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "serialize chunk error: No space left on device");
}

}  // namespace
}  // namespace corvel
