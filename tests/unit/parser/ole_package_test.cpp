// The packaged file of an OLE package stream: names from the 8-bit texts
// or their UTF-16 repeat, the file's bytes, and streams that are no package.
#include "parser/ole_package.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvel {
namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_text(std::vector<std::uint8_t>& out, std::string_view raw) {
    out.insert(out.end(), raw.begin(), raw.end());
    out.push_back(0);
}

void put_wide(std::vector<std::uint8_t>& out, const std::u16string& text) {
    put32(out, static_cast<std::uint32_t>(text.size()));
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
}

struct PackageParts {
    std::string label = "notes.txt";
    std::string source = "C:\\Users\\ann\\notes.txt";
    std::uint32_t kind = 0x00030000;
    std::string data = "packaged words";
    bool wide = false;
    std::u16string wide_label, wide_source;
};

// A stream as Packager writes it.
std::vector<std::uint8_t> package_stream(const PackageParts& p) {
    std::vector<std::uint8_t> body;
    body.push_back(2);
    body.push_back(0);
    put_text(body, p.label);
    put_text(body, p.source);
    put32(body, p.kind);
    const std::string temp = "C:\\Temp\\x.tmp";
    put32(body, static_cast<std::uint32_t>(temp.size() + 1));
    put_text(body, temp);
    put32(body, static_cast<std::uint32_t>(p.data.size()));
    body.insert(body.end(), p.data.begin(), p.data.end());
    if (p.wide) {
        put_wide(body, u"C:\\Temp\\x.tmp");
        put_wide(body, p.wide_label);
        put_wide(body, p.wide_source);
    }
    std::vector<std::uint8_t> out;
    put32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(OlePackage, FileAndName) {
    PackageParts plain;
    PackageParts latin1;  // 8-bit names are in the message's code page
    latin1.label = "r\xE9sum\xE9.txt";
    latin1.source = "D:\\r\xE9sum\xE9.txt";
    PackageParts wide;  // the UTF-16 repeat keeps letters no code page has
    wide.wide = true;
    wide.label = "??.txt";
    wide.source = "C:\\??.txt";
    wide.wide_label = u"\u5831\u544A.txt";
    wide.wide_source = u"C:\\docs\\\u5831\u544A.txt";
    PackageParts labelled;  // no source path: the label names the file
    labelled.source = "";
    PackageParts empty_file;
    empty_file.data = "";
    struct Case {
        const char* name;
        PackageParts parts;
        std::string file_name;
        std::string data;
    } cases[] = {
        {"plain", plain, "notes.txt", "packaged words"},
        {"code page", latin1, "r\u00E9sum\u00E9.txt", "packaged words"},
        {"utf-16 trailer", wide, "\u5831\u544A.txt", "packaged words"},
        {"label only", labelled, "notes.txt", "packaged words"},
        {"empty file", empty_file, "notes.txt", ""},
    };
    for (const Case& c : cases) {
        auto package = read_ole_package(package_stream(c.parts));
        ASSERT_TRUE(package.has_value()) << c.name;
        EXPECT_EQ(package->file_name(), c.file_name) << c.name;
        EXPECT_EQ(std::string(package->data.begin(), package->data.end()), c.data) << c.name;
    }
}

TEST(OlePackage, NoPackage) {
    PackageParts link;  // a linked file carries no bytes
    link.kind = 0x00010000;
    const std::vector<std::uint8_t> whole = package_stream(PackageParts{});
    std::vector<std::uint8_t> no_nul(whole.begin(), whole.begin() + 12);
    std::vector<std::uint8_t> cut(whole.begin(), whole.end() - 3);  // data shorter than said
    std::vector<std::uint8_t> huge = whole;
    // The data length field, far beyond the stream.
    const std::size_t data_length_at = whole.size() - 4 - PackageParts{}.data.size();
    huge[data_length_at + 3] = 0x7F;
    for (const auto& stream : {package_stream(link), no_nul, cut, huge, std::vector<std::uint8_t>{},
                               std::vector<std::uint8_t>{1, 2}}) {
        EXPECT_FALSE(read_ole_package(stream).has_value()) << stream.size();
    }
}

}  // namespace
}  // namespace corvel
