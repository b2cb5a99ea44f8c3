// Writes the seed inputs of the parser's fuzz harnesses. Regenerate the
// committed seeds with
//   build/test/tests/write_fuzz_seeds fuzz/corpus
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "cfb_writer.h"
#include "lzfu_writer.h"

namespace corvel {
namespace {

using testing::CfbWriter;
using testing::prop;
using testing::utf16le;

// Root of the seed tree; main sets it from its one argument before write_all_seeds runs, and every
// seed lands in a subdirectory of it.
std::filesystem::path g_root;

// Each harness gets its own directory under g_root, created on demand, and `name` is the file
// inside it.
void write_seed(const std::string& harness, const std::string& name,
                const std::vector<std::uint8_t>& bytes) {
    const auto dir = g_root / harness;
    std::filesystem::create_directories(dir);
    // Opening with trunc replaces a seed already there, so running the tool again over the
    // committed seeds rewrites them in place.
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void write_all_seeds() {
    // This RTF is reused: as the basic seed, doubled and single in compressed form below, and as
    // the compressed body of the first MSG seed.
    const std::string rtf =
        "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\*\\generator x;}Hello\\par w\\'e9rld \\u8364? "
        "{\\pict 00}\\line end}";
    write_seed("rtf_to_text_fuzz", "basic.rtf", testing::bytes_of(rtf));
    write_seed("rtf_to_text_fuzz", "codepages.rtf",
               testing::bytes_of(
                   "{\\rtf1\\ansi\\ansicpg1251\\deff0{\\fonttbl{\\f0\\fcharset204 A;}"
                   "{\\f1\\fcharset128 B;}}\\'cf\\'f0 {\\f1 \\'82\\'a0}\\uc2\\u8364\\'80\\'80"
                   "\\u55357?\\u56832? \\bin2 {} raw \xe9}"));
    // A \fromhtml1 document: \*\htmltag groups carry the markup and \htmlrtf / \htmlrtf0 switch
    // the RTF-only text off and on.
    write_seed(
        "rtf_to_text_fuzz", "fromhtml.rtf",
        testing::bytes_of("{\\rtf1\\ansi\\fromhtml1 {\\*\\htmltag19 <html>}{\\*\\htmltag64 <p>}"
                          "\\htmlrtf {\\htmlrtf0 caf\\'e9\\htmlrtf\\par\\htmlrtf0}"
                          "{\\*\\htmltag241 <!-- c -->}{\\*\\htmltag72 </p>}}"));
    // "&amp;lt;" stays "&lt;" after one round of entity decoding; the script tag opens in upper
    // case and closes in lower case.
    write_seed("html_to_text_fuzz", "basic.html",
               testing::bytes_of("<html><style>p{}</style><p>a &amp;lt; b&nbsp;</p>"
                                 "<SCRIPT>x</script></html>"));
    // One input starts with a byte-order mark before utf16le text; the other is a single byte 0xE9
    // with no mark.
    write_seed("decode_text_bytes_fuzz", "utf16.bin", utf16le("\uFEFF<html>t\u00e9xt</html>"));
    write_seed("decode_text_bytes_fuzz", "cp1252.bin", testing::bytes_of("caf\xE9 <body>"));
    // The doubled text gives the compressed seed repeated input to work with.
    write_seed("compressed_rtf_fuzz", "lzfu.bin", testing::lzfu_compress(rtf + rtf));
    write_seed("compressed_rtf_fuzz", "mela.bin", testing::mela_stream(testing::bytes_of(rtf)));

    // Each stream name comes from prop with two hex strings; the code pairs "001F" with utf16le
    // values and "001E" with plain byte strings, so both kinds of string stream appear.
    CfbWriter msg;
    msg.add_stream(prop("0037", "001F"), utf16le("Seed subject"));
    msg.add_stream(prop("0C1F", "001E"), "from@x.org");
    msg.add_stream(prop("0E04", "001F"), utf16le("To <to@x.org>; Other"));
    // A header block whose second line is folded, continuing with a leading space after "\r\n".
    msg.add_stream(prop("007D", "001E"), "Date: Mon\r\n 1 Jan\r\nMessage-Id: <id@x>\r\n");
    // A body of one space only.
    msg.add_stream(prop("1000", "001F"), utf16le(" "));
    msg.add_stream(prop("1009", "0102"), testing::lzfu_compress(rtf));
    msg.add_stream(prop("8001", "0102"), "{\"content\":\"<div>chat text long enough</div>\"}");
    // Streams under the "__attach_version1.0_#00000000/" storage form the message's first
    // attachment.
    msg.add_stream("__attach_version1.0_#00000000/" + prop("3707", "001F"), utf16le("a.txt"));
    msg.add_stream("__attach_version1.0_#00000000/" + prop("3701", "0102"), "attachment bytes");
    write_seed("read_msg_fuzz", "seed.msg", msg.build());

    // Property streams, a recipient table, named properties and an
    // embedded message, for the property-stream reader.
    CfbWriter rich;
    rich.add_stream("__properties_version1.0",
                    testing::property_stream(32, {{0x0039, 0x0040, 131314929885360000ull},
                                                  {0x3FFD, 0x0003, 1251},
                                                  {0x8000, 0x0040, 131314929885360000ull}}));
    rich.add_stream(prop("001A", "001F"), utf16le("IPM.Appointment"));
    // Bytes outside ASCII stored in a "001E" stream.
    rich.add_stream(prop("0037", "001E"), "\xcf\xf0\xe8");
    rich.add_stream("__recip_version1.0_#00000000/__properties_version1.0",
                    testing::property_stream(8, {{0x0C15, 0x0003, 2}}));
    rich.add_stream("__recip_version1.0_#00000000/" + prop("39FE", "001F"), utf16le("r@x.org"));
    // Raw bytes written as-is into the named-property storage.
    std::vector<std::uint8_t> names = {0x02, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
    rich.add_stream("__nameid_version1.0/" + prop("0002", "0102"), names);
    rich.add_stream("__nameid_version1.0/" + prop("0003", "0102"),
                    std::vector<std::uint8_t>{0x0D, 0x82, 0, 0, 6, 0, 0, 0});
    const std::string a = "__attach_version1.0_#00000000/";
    rich.add_stream(a + "__properties_version1.0", testing::property_stream(8, {{0x3705, 3, 5}}));
    // A storage named by prop("3701", "000D") holds its own property stream and subject stream,
    // giving an embedded message inside the attachment.
    rich.add_stream(a + prop("3701", "000D") + "/__properties_version1.0",
                    testing::property_stream(24, {{0x0E06, 0x0040, 131314929885360000ull}}));
    rich.add_stream(a + prop("3701", "000D") + "/" + prop("0037", "001F"), utf16le("inner"));
    write_seed("read_msg_fuzz", "properties.msg", rich.build());

    // OLE object attachments: a Word document's storage, native data of no
    // known kind, a picture, and an object holding only its CompObj stream.
    CfbWriter ole;
    ole.add_stream(prop("0037", "001F"), utf16le("Objects"));
    const auto ole_method = testing::property_stream(8, {{0x3705, 3, 6}});
    // 28 zero bytes, then a 4-byte little-endian length of 11 and "Media Clip" with its NUL: 4 +
    // 11 gives the 15 bytes taken.
    std::string comp_obj(28, '\0');
    comp_obj += std::string("\x0b\0\0\0Media Clip\0", 15);
    // Each Ole10Native value starts with a 4-byte length (5 for "abcde", 6 for "BMxxxx"); the
    // explicit sizes keep the embedded NUL bytes that a plain literal would stop at.
    const std::vector<std::pair<std::string, std::string>> objects = {
        {"WordDocument", "word stream"},
        {"\001Ole10Native", std::string("\x05\0\0\0abcde", 9)},
        {"\001Ole10Native", std::string("\x06\0\0\0BMxxxx", 10)},
        {"\001CompObj", comp_obj},
    };
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Appending one digit to seven zeros keeps the eight-digit index only while i stays below
        // 10.
        const std::string storage = "__attach_version1.0_#0000000" + std::to_string(i) + "/";
        ole.add_stream(storage + "__properties_version1.0", ole_method);
        ole.add_stream(storage + prop("3701", "000D") + "/" + objects[i].first,
                       std::string_view(objects[i].second));
    }
    write_seed("read_msg_fuzz", "ole_objects.msg", ole.build());
}

}  // namespace
}  // namespace corvel

// Takes exactly one argument, the corpus directory; anything else prints usage and exits with 2.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: write_fuzz_seeds <fuzz corpus directory>\n";
        return 2;
    }
    corvel::g_root = argv[1];
    corvel::write_all_seeds();
    return 0;
}
