/*
 * Tests the external line sort and the keys it is given. sort_lines runs with the first-word key
 * at several memory budgets: a large budget keeps everything in memory, while small ones spill
 * runs into the scratch directory and merge them. Every budget must give the same stable output
 * and remove its runs. The other cases check that only a leading byte range is sorted, that
 * ordered input is reported unchanged and writes no file, and that a missing input is an error.
 * The remaining tests check that append_key_field keys compare field by field, and that the
 * manifest, exceptions and chunk key builders group lines by path.
 */
#include "output/line_sort.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "output/output_order.h"
#include "scratch_dir.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::scratch_dir;

// Binary mode keeps the "\n" bytes exact on every platform, so the expected strings match the file
// byte for byte.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Keyed on the text before the first space, so that ties show stability.
std::string first_word(std::string_view line) {
    // When there is no space, find gives npos and substr(0, npos) keeps the whole line. For
    // example, "k14 1" gives "k14".
    return std::string(line.substr(0, line.find(' ')));
}

TEST(LineSort, SortsStablyInMemoryAndThroughSpilledRuns) {
    const fs::path dir = scratch_dir();
    std::string input;
    std::vector<std::pair<std::string, int>> expected;
    // Keys repeat, so every key has lines from several spilled runs.
    for (int i = 0; i < 300; ++i) {
        // Since 37 and 23 share no factor, i = 0..22 visits all 23 residues, so the keys
        // interleave and each one recurs about 13 times over 300 lines. For example, i = 1 gives
        // 37 % 23 = 14, so "k14". Keys compare as strings, so "k10" sorts before "k2".
        const std::string key = "k" + std::to_string((i * 37) % 23);
        input += key + " " + std::to_string(i) + "\n";
        expected.emplace_back(key, i);
    }
    // The comparison looks only at the key, so equal keys keep ascending i. That is the order a
    // stable sort_lines must produce.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string want;
    for (const auto& [key, i] : expected) want += key + " " + std::to_string(i) + "\n";
    write_file(dir / "in", input);

    // A budget of 1 MiB far exceeds the input, so the sort stays in memory. Budgets of 300 bytes
    // and 1 byte force spilled runs.
    for (std::size_t budget : {std::size_t{1} << 20, std::size_t{300}, std::size_t{1}}) {
        SCOPED_TRACE(budget);
        // UINT64_MAX as the ordered length makes the whole file the part to sort.
        auto changed = sort_lines(dir / "in", UINT64_MAX, dir / "out", first_word,
                                  {.memory_budget = budget, .scratch_dir = dir});
        ASSERT_TRUE(changed) << changed.error();
        EXPECT_TRUE(*changed);
        EXPECT_EQ(read_file(dir / "out"), want);
        // The spilled runs are gone.
        std::size_t left = 0;
        // Only "in" and "out" should remain, so any leftover run file makes the count exceed 2.
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++left;
        EXPECT_EQ(left, 2u);
    }
}

TEST(LineSort, SortsOnlyTheOrderedPartAndCopiesTheRest) {
    const fs::path dir = scratch_dir();
    // Only the first 8 bytes (these two lines) are sorted. The tail "z 3\nc 4\n" is out of order
    // yet must be copied verbatim after them.
    const std::string head = "b 1\na 2\n";
    write_file(dir / "in", head + "z 3\nc 4\n");
    auto changed = sort_lines(dir / "in", head.size(), dir / "out", first_word,
                              {.memory_budget = 1, .scratch_dir = dir});
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(read_file(dir / "out"), "a 2\nb 1\nz 3\nc 4\n");
}

TEST(LineSort, LinesInOrderAreLeftAlone) {
    // A small file is read once, its keys checked as it is read; a large one
    // (here: any, with a budget of one byte) is checked before anything is
    // held or spilled.
    for (std::size_t budget : {std::size_t{64} << 20, std::size_t{1}}) {
        SCOPED_TRACE(budget);
        const fs::path dir = scratch_dir();
        // The keys a, a, b never decrease, and the tie on "a" counts as in order, so nothing needs
        // sorting.
        write_file(dir / "in", "a 1\na 0\nb 2\n");
        int keys = 0;
        // Counting calls checks that each line's key is computed once, whether the check happens
        // while reading or before spilling.
        auto counted = [&](std::string_view line) {
            ++keys;
            return first_word(line);
        };
        auto changed = sort_lines(dir / "in", UINT64_MAX, dir / "out", counted,
                                  {.memory_budget = budget, .scratch_dir = dir});
        ASSERT_TRUE(changed) << changed.error();
        EXPECT_FALSE(*changed);
        EXPECT_FALSE(fs::exists(dir / "out"));
        EXPECT_EQ(keys, 3);  // one key per line
    }
}

TEST(LineSort, AMissingFileIsAnError) {
    const fs::path dir = scratch_dir();
    // Only scratch_dir is set, so the default memory budget applies. The missing input must still
    // make the result falsy.
    EXPECT_FALSE(
        sort_lines(dir / "absent", UINT64_MAX, dir / "out", first_word, {.scratch_dir = dir}));
}

std::string fields(const std::vector<std::string>& parts) {
    std::string key;
    // The composite key is each field passed through append_key_field in order.
    for (const std::string& p : parts) append_key_field(key, p);
    return key;
}

TEST(LineSort, KeysCompareFieldByField) {
    using std::string_literals::operator""s;
    struct Case {
        std::vector<std::string> lower, higher;
    };
    // Each pair must compare lower < higher. {"a","z"} < {"ab","a"} shows that the end of a field
    // sorts below any continuing byte, which plain concatenation ("az" vs "aba") would reverse.
    // The "\0" cases show that the field end sorts even below a NUL byte. The s literals keep
    // those embedded NULs, which a const char* would drop.
    const std::vector<Case> cases = {
        {{"a"}, {"ab"}},   {{"a", "z"}, {"ab", "a"}},       {{"a", "b"}, {"a", "c"}},
        {{"a"}, {"a\0"s}}, {{"a\0"s, "z"}, {"a\0b"s, "a"}}, {{""}, {"\x01"}},
    };
    for (const Case& c : cases) {
        EXPECT_LT(fields(c.lower), fields(c.higher)) << c.lower[0] << " / " << c.higher[0];
    }
}

std::string manifest_line(const std::string& id, const std::string& kind, const std::string& source,
                          const std::string& parent) {
    // Builds one manifest JSON line with fixed field order. The parent is always written as a
    // quoted string, so "null" here is text.
    return R"({"id":")" + id + R"(","parent_id":")" + parent + R"(","kind":")" + kind +
           R"(","source_path":")" + source + R"("})";
}

TEST(OutputOrder, ManifestLinesGroupByPathWithItemsAfterTheirFile) {
    // In the order they must come out.
    const std::vector<std::string> ordered = {
        manifest_line("a1", "source_docx", "a/b.docx", "null"),
        manifest_line("i1", "item", "a/b.docx", "a1"),
        manifest_line("z9", "container_zip", "a.zip", "null"),
        manifest_line("c2", "source_msg", "a.zip!/m.msg", "z9"),
        manifest_line("i0", "item", "a.zip!/m.msg", "c2"),
        manifest_line("d3", "source_pdf", "a.zip2", "null"),
    };
    // Each key must be strictly above the one before. "a/b.docx" precedes "a.zip" even though '/'
    // follows '.' in ASCII, so a raw byte comparison of source_path would fail here. Within one
    // path, the file's own record (container or source) precedes its items.
    for (std::size_t i = 1; i < ordered.size(); ++i) {
        EXPECT_LT(manifest_order_key(ordered[i - 1]), manifest_order_key(ordered[i])) << i;
    }
    // The items of one file tie, keeping the order they were written in.
    EXPECT_EQ(manifest_order_key(manifest_line("i1", "item", "x.pst", "p")),
              manifest_order_key(manifest_line("i0", "item", "x.pst", "p")));
}

TEST(OutputOrder, ReportAndChunkLinesGroupByPath) {
    // The path decides and the id does not: "b" comes first because "a/x.doc" groups before
    // "a.doc".
    EXPECT_LT(exceptions_order_key(R"({"id":"b","source_path":"a/x.doc"})"),
              exceptions_order_key(R"({"id":"a","source_path":"a.doc"})"));
    const std::string chunk_a =
        R"({"chunk_id":"d:0","document_id":"d","metadata":{"source_file":"m/x.eml"}})";
    const std::string chunk_b =
        R"({"chunk_id":"c:1","document_id":"c","metadata":{"source_file":"m.eml"}})";
    // Chunks are keyed by metadata.source_file, with the same path grouping: "m/x.eml" before
    // "m.eml", whatever the chunk or document ids.
    EXPECT_LT(chunk_order_key(chunk_a), chunk_order_key(chunk_b));
    // Chunks of one document tie and keep their text order.
    EXPECT_EQ(chunk_order_key(chunk_a),
              chunk_order_key(
                  R"({"chunk_id":"d:1","document_id":"d","metadata":{"source_file":"m/x.eml"}})"));
}

}  // namespace
}  // namespace corvel
