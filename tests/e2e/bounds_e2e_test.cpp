// Bounds through the binary: item text cut at --max-item-text-bytes while it
// is built (shared strings, repeated cells, long messages, mailboxes), NUL
// floods, compressed single files unpacked only as far as they are read,
// damaged tar headers skipped as bsdtar skips them, and the depth limit
// counting containers. Fixtures are small and made here (python3, bsdtar).
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run_binary.h"
#include "scratch_tree.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;

class Bounds : public ScratchTree {
protected:
    Bounds() : ScratchTree("bounds") {}
    void python(const std::string& script) {
        put("make.py", script);
        const std::string command = "cd '" + dir_.string() + "' && python3 make.py";
        ASSERT_EQ(std::system(command.c_str()), 0) << script;
        fs::remove(dir_ / "make.py");
    }
    void shell(const std::string& script) {
        const std::string command = "cd '" + dir_.string() + "' && " + script;
        ASSERT_EQ(std::system(command.c_str()), 0) << script;
    }
    nlohmann::json item(const fs::path& rel) {
        return nlohmann::json::parse(read_file(dir_ / "out" / rel / "item.json"));
    }
    // The exceptions lines of one source, by its display path.
    std::vector<nlohmann::json> exceptions_of(const std::string& source) {
        std::vector<nlohmann::json> lines;
        if (!fs::exists(dir_ / "out" / "exceptions.jsonl")) return lines;
        for (auto& line : read_jsonl(dir_ / "out" / "exceptions.jsonl")) {
            if (line["source_path"] == source) lines.push_back(line);
        }
        return lines;
    }
};

constexpr std::size_t kCap = 100000;
const std::string kCutReason = "limit: text cut at 100000 bytes (--max-item-text-bytes)";

TEST_F(Bounds, ItemTextIsCutAtTheCapWhileItIsBuilt) {
    python(R"(
import zipfile, mailbox
from email.message import EmailMessage
big = 'A' * 200_000
cells = '<c t="s"><v>0</v></c>' * 50
with zipfile.ZipFile('in/shared.xlsx', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('[Content_Types].xml', '<Types/>')
    z.writestr('xl/workbook.xml', '<workbook/>')
    z.writestr('xl/sharedStrings.xml', f'<sst><si><t>{big}</t></si></sst>')
    z.writestr('xl/worksheets/sheet1.xml',
               f'<worksheet><sheetData><row r="1">{cells}</row></sheetData></worksheet>')
with zipfile.ZipFile('in/repeated.ods', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('mimetype', 'application/vnd.oasis.opendocument.spreadsheet')
    z.writestr('content.xml',
        '<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x">'
        '<office:body><office:spreadsheet><table:table><table:table-row>'
        f'<table:table-cell table:number-columns-repeated="1024"><text:p>{big}</text:p>'
        '</table:table-cell></table:table-row></table:table></office:spreadsheet>'
        '</office:body></office:document-content>')
open('in/long.txt', 'w').write('plain words\n' * 30_000)
def message(n):
    m = EmailMessage()
    m['Subject'] = f'long {n}'
    m['From'] = 'a@example.com'
    m['Message-ID'] = f'<long{n}@example.com>'
    m.set_content('mail words\n' * 30_000)
    return m
open('in/huge.eml', 'wb').write(bytes(message(0)))
box = mailbox.mbox('in/box.mbox')
for n in range(1, 4):
    box.add(message(n))
box.close()
open('in/short.txt', 'w').write('short words\n')
)");
    RunOutput r = run_corvel({"in", "out", "--max-item-text-bytes", "100000"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;

    struct Row {
        const char* item;
        const char* source;
        const char* kind;
    };
    const std::vector<Row> rows = {
        {"shared/item_0001", "shared.xlsx", "source_xlsx"},
        {"repeated/item_0001", "repeated.ods", "source_ods"},
        {"long/item_0001", "long.txt", "source_txt"},
        {"huge/item_0001", "huge.eml", "source_eml"},
        {"box/item_0001", "box.mbox", "source_mbox"},
        {"box/item_0003", "box.mbox", "source_mbox"},
    };
    for (const Row& row : rows) {
        const std::string content = item(row.item)["content"];
        EXPECT_LE(content.size(), kCap) << row.item;
        EXPECT_GT(content.size(), kCap - 16) << row.item;
        const auto lines = exceptions_of(row.source);
        ASSERT_FALSE(lines.empty()) << row.source;
        for (const auto& line : lines) {
            EXPECT_EQ(line["kind"], row.kind);
            EXPECT_NE(std::find(line["reasons"].begin(), line["reasons"].end(), kCutReason),
                      line["reasons"].end())
                << line.dump();
        }
    }
    EXPECT_EQ(exceptions_of("box.mbox").size(), 3u);
    // The first copy of the shared string alone passes the cap.
    const std::string sheet = item("shared/item_0001")["content"];
    EXPECT_EQ(sheet, std::string(kCap, 'A'));
    EXPECT_EQ(item("short/item_0001")["content"], "short words\n");
    EXPECT_TRUE(exceptions_of("short.txt").empty());
}

TEST_F(Bounds, NulFloodIsNoText) {
    python(R"(
open('in/zeros.txt', 'wb').write(b'\0' * 3_000_000 + b'words after the flood\n' + b'\0' * 1000)
)");
    RunOutput r = run_corvel({"in", "out"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(item("zeros/item_0001")["content"], "words after the flood\n");
    EXPECT_LT(fs::file_size(dir_ / "out" / "zeros" / "item_0001" / "item.json"), 10000u);
}

TEST_F(Bounds, CompressedTextIsUnpackedOnlyAsFarAsItIsRead) {
    python(R"(
import gzip
open('in/big.txt.gz', 'wb').write(gzip.compress(b'gzip words\n' * 2_000_000))
)");
    RunOutput r =
        run_corvel({"in", "out", "--max-text-bytes", "100000", "--log-level", "verbose"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.err.find("in/big.txt.gz: limit: gz unpacked up to 100000 bytes, all that is read of "
                   "big.txt (--max-text-bytes)"),
        std::string::npos)
        << r.err;
    const std::string content = item("big.txt/big/item_0001")["content"];
    EXPECT_EQ(content.size(), 100000u);
    EXPECT_EQ(content.substr(0, 22), "gzip words\ngzip words\n");
    const auto lines = exceptions_of("big.txt.gz");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["reasons"][0],
              "limit: gz unpacked up to 100000 bytes, all that is read of big.txt "
              "(--max-text-bytes)");
}

// A tar of three one-block files made by bsdtar: headers at 0, 1024 and
// 2048. One byte of a later header is changed; the other entries are still
// read and the skip is noted, as bsdtar reads such a file. (A damaged first
// header leaves the file unrecognised, for bsdtar as for us.)
TEST_F(Bounds, DamagedTarHeadersAreSkipped) {
    struct Row {
        const char* name;
        long offset;  // of the changed byte
        std::vector<std::string> read;
        const char* note;
    };
    const std::vector<Row> rows = {
        {"middle checksum",
         1024 + 148,
         {"one", "three"},
         "tar damaged header after entry 1 skipped"},
        {"middle name", 1024 + 1, {"one", "three"}, "tar damaged header after entry 1 skipped"},
        {"last name", 2048 + 3, {"one", "two"}, "tar damaged header after entry 2 skipped"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir_ / "in");
        fs::remove_all(dir_ / "src");
        fs::remove_all(dir_ / "out");
        put("src/one.md", "first words\n");
        put("src/two.md", "second words\n");
        put("src/three.md", "third words\n");
        fs::create_directories(dir_ / "in");
        shell("cd src && bsdtar --format ustar -cf ../in/box.tar one.md two.md three.md");
        python("f = open('in/box.tar', 'r+b'); f.seek(" + std::to_string(row.offset) +
               "); b = f.read(1); f.seek(" + std::to_string(row.offset) +
               "); f.write(bytes([b[0] ^ 0x55])); f.close()");
        RunOutput r = run_corvel({"in", "out"}, dir_);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(std::string("in/box.tar: ") + row.note), std::string::npos) << r.err;
        for (const std::string name : {"one", "two", "three"}) {
            const bool expected =
                std::find(row.read.begin(), row.read.end(), name) != row.read.end();
            EXPECT_EQ(fs::exists(dir_ / "out" / "box" / name / "item_0001" / "item.json"), expected)
                << name;
        }
        const auto lines = exceptions_of("box.tar");
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0]["kind"], "source_tar");
        EXPECT_EQ(
            lines[0]["reasons"][0].get<std::string>().rfind(std::string("corrupt: ") + row.note, 0),
            0u)
            << lines[0].dump();
    }
}

// A pax path record whose length is damaged: the reader warns and falls
// back to the plain header's shortened name. The warning is reported with
// the name the entry was read as.
TEST_F(Bounds, ArchiveWarningsAreReported) {
    python(R"(
import tarfile, io
with tarfile.open('in/long.tar', 'w', format=tarfile.PAX_FORMAT) as t:
    for name, data in [('long/' * 30 + 'deep.md', b'deep words\n'), ('plain.md', b'plain words\n')]:
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
tar = bytearray(open('in/long.tar', 'rb').read())
assert tar[512:521] == b'167 path='
tar[512:515] = b'999'
open('in/long.tar', 'wb').write(bytes(tar))
)");
    RunOutput r = run_corvel({"in", "out"}, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string warning =
        "tar entry 1 warning: Ignoring malformed pax extended attribute (read as \"" +
        [] {
            std::string s;
            for (int i = 0; i < 20; ++i) s += "long/";
            return s;
        }() +
        "\")";
    EXPECT_NE(r.err.find("in/long.tar: " + warning), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir_ / "out" / "long" / "plain" / "item_0001" / "item.json"));
    const auto lines = exceptions_of("long.tar");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["reasons"], nlohmann::json::array({"corrupt: " + warning}));
}

// Twelve messages, each attached to the one before. Each attached message
// is one container deeper: with the default depth of 8 the top message and
// eight nested ones are read, and the skip is listed with the limit named.
TEST_F(Bounds, DepthCountsContainersNotItemsAndAttachments) {
    python(R"(
from email.message import EmailMessage
inner = None
for n in range(11, -1, -1):
    m = EmailMessage()
    m['Subject'] = f'level {n}'
    m['From'] = 'a@example.com'
    m['Message-ID'] = f'<level{n}@example.com>'
    m.set_content(f'level {n} words\n')
    if inner is not None:
        m.add_attachment(inner, filename=f'level{n + 1}.eml')
    inner = m
open('in/nested.eml', 'wb').write(bytes(inner))
)");
    RunOutput r = run_corvel({"in", "out"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n  email: 9\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("skipped_depth=1"), std::string::npos) << r.out;
    std::vector<nlohmann::json> skipped;
    for (auto& line : read_jsonl(dir_ / "out" / "exceptions.jsonl")) skipped.push_back(line);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["kind"], "source_eml");
    EXPECT_EQ(
        skipped[0]["reasons"],
        nlohmann::json::array({"limit: nested deeper than 8 containers (--max-recursion-depth)"}));
    // Known by the path through the messages, not by its scratch copy.
    EXPECT_EQ(skipped[0]["source_path"].get<std::string>().rfind(
                  "nested.eml!/item_0001/attachments/level1.eml!/", 0),
              0u)
        << skipped[0].dump();
    EXPECT_NE(skipped[0]["source_path"].get<std::string>().find("/level9.eml"), std::string::npos)
        << skipped[0].dump();
}

}  // namespace
}  // namespace corvel::e2e
