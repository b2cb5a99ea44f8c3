// decode_text_bytes, html_to_text, rtf_to_text and collapse_whitespace: pure functions whose exact
// output decides stored bodies, so each rule is pinned with concrete cases.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mail/html_text.h"
#include "mail/rtf_text.h"
#include "mail/text_decode.h"
#include "mail/whitespace.h"

namespace corvel {
namespace {

std::vector<std::uint8_t> raw(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> le16(std::u16string_view s) {
    std::vector<std::uint8_t> out;
    for (char16_t u : s) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct DecodeCase {
    const char* name;
    std::vector<std::uint8_t> input;
    std::optional<std::string> expected;
};

TEST(DecodeTextBytes, Steps) {
    const std::vector<DecodeCase> cases = {
        {"empty is absent", {}, std::nullopt},
        {"utf8 bom dropped", raw("\xEF\xBB\xBFh\xC3\xA9"), "h\xC3\xA9"},
        {"bom alone leaves an empty text", raw("\xEF\xBB\xBF"), ""},
        {"valid utf8 unchanged", raw("caf\xC3\xA9"), "caf\xC3\xA9"},
        // ASCII stored as UTF-16LE without BOM is valid UTF-8: returned as is.
        {"ascii utf16 is valid utf8", le16(u"Hi"), std::string("H\0i\0", 4)},
        {"single byte is windows-1252", {0xE9}, "\xC3\xA9"},
        {"single 0x80 is euro", {0x80}, "\xE2\x82\xAC"},
        {"utf16be bom", cat({0xFE, 0xFF}, {0x00, 0xE9, 0x00, 'x'}), "\xC3\xA9x"},
        {"utf16le bom with nul ends",
         cat({0xFF, 0xFE}, le16(std::u16string(u"\0\u00e9t\u00e9\0", 5))), "\xC3\xA9t\xC3\xA9"},
        {"utf16le bom then only zeros is absent", {0xFF, 0xFE, 0, 0, 0, 0, 0, 0}, std::nullopt},
        // No BOM, but many zero high bytes: UTF-16LE (the 0xE9 unit breaks UTF-8).
        {"utf16le heuristic", le16(u"\u00e9abcdefghij"),
         "\xC3\xA9"
         "abcdefghij"},
        {"windows-1252 fallback", raw("na\xEFve caf\xE9"), "na\xC3\xAFve caf\xC3\xA9"},
        // A lone surrogate after a UTF-16LE BOM: replacement made, but HTML.
        {"utf16 with errors but html",
         cat({0xFF, 0xFE}, le16(std::u16string(u"<html>\xD800") + u"x")), "<html>\xEF\xBF\xBDx"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_text_bytes(c.input), c.expected) << c.name;
    }
}

TEST(DecodeTextBytes, PrintableSalvage) {
    // A UTF-8 BOM followed by broken UTF-8 (odd length, so no UTF-16 guess):
    // the decode has replacements and no HTML, so only printable ASCII stays.
    EXPECT_EQ(decode_text_bytes(raw("\xEF\xBB\xBFprintable ascii words here\xFF")),
              "printable ascii words here");
    // Fewer than 21 printable bytes and no HTML: nothing.
    EXPECT_EQ(decode_text_bytes(raw("\xEF\xBB\xBF"
                                    "abc\xFF")),
              std::nullopt);
    // Replacements are tolerated when the text is HTML.
    EXPECT_EQ(decode_text_bytes(raw("\xEF\xBB\xBF<body>\xFF")), "<body>\xEF\xBF\xBD");
}

TEST(HtmlToText, Rules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Blocks are lines, cells are separated by tabs.
        {"<h1>Title</h1><p>Spring newsletter</p>", "Title\nSpring newsletter"},
        {"<table><tr><th>Item</th><th>Qty</th></tr><tr><td>Crates</td><td>42</td></tr></table>",
         "Item\tQty\nCrates\t42"},
        {"<ul><li>one<li>two</ul>after", "one\ntwo\nafter"},
        {"a<br>b<br><br>c", "a\nb\n\nc"},
        // Hidden content.
        {"a<script>var x = 1 < 2;</script>b", "ab"},
        {"a<SCRIPT type=x>hidden</ScRiPt>b", "ab"},
        {"<head><title>t</title><style>p{}</style></head><body>kept</body>", "kept"},
        {"a<!--[if gte mso 9]><xml><w:x>false</w:x></xml><![endif]-->b", "ab"},
        // Every entity decoded once.
        {"x &amp;lt; y", "x &lt; y"},
        {"Caf&eacute; &euro; &#8364; &#x20AC; &copy;",
         "Caf\xC3\xA9 \xE2\x82\xAC \xE2\x82\xAC \xE2\x82\xAC \xC2\xA9"},
        {"&nbsp;a&quot;b&#39;c&gt;d&lt;e&amp;f", "a\"b'c>d<e&f"},
        {"AT&T", "AT&T"},
        // White space as a browser renders it.
        {"  one \r\n\t two  \u00A0 three", "one two three"},
        {"<pre>a  b\n  c</pre>", "a  b\n  c"},
        {"<b>bold</b><i>glued</i> word", "boldglued word"},
        {"a > b", "a > b"},
        {"text<unfinished", "text"},
        {"", ""},
        // What is left out before parsing (attributes, comments, scripts
        // and styles) changes no text: quoted '>' and '<' in attributes,
        // an unclosed script, a raw-text element's markup-like content,
        // and <font> leaving SVG by its attributes.
        {"<p title=\"a>b\" class='x<y' data-x=1>one</p><P STYLE=x>two</P>", "one\ntwo"},
        {"a<script>if (a</p>) {}", "a"},
        {"<textarea class=x><b>as text</b></textarea>", "<b>as text</b>"},
        {"<style media=x>p{}</style >after<!--c-- ->", "after"},
        {"<svg><font color=red>shown</font></svg>", "shown"},
        {"<svg><font>hidden</font></svg>", ""},
        {"<div/>x<br/>y", "x\ny"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(html_to_text(in), out) << in;
}

TEST(HtmlToText, DeepNestingIsBoundedAndNoted) {
    // gumbo's time grows with the square of the depth; tags past the limit
    // are dropped before parsing and the words stay.
    struct Case {
        const char* name;
        std::string html;
        std::string words;
    };
    std::string divs, formatting;
    for (int i = 0; i < 50000; ++i) divs += "<div>";
    divs += "deep words";
    for (int i = 0; i < 20000; ++i) formatting += "<p><b id=" + std::to_string(i) + ">x</p>";
    const std::vector<Case> cases = {
        {"divs", divs, "deep words"},
        {"unclosed formatting", formatting, "x"},
    };
    for (const auto& c : cases) {
        std::vector<Note> notes;
        const std::string text = html_to_text(c.html, &notes);
        EXPECT_NE(text.find(c.words), std::string::npos) << c.name;
        ASSERT_EQ(notes.size(), 1u) << c.name;
        EXPECT_TRUE(notes[0].text.starts_with("html nested too deeply: ")) << notes[0].text;
    }
    std::vector<Note> notes;
    EXPECT_EQ(html_to_text("<div><div><p>shallow</p></div></div>", &notes), "shallow");
    EXPECT_TRUE(notes.empty());
}

TEST(RtfToText, Rules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({\rtf1\ansi{\fonttbl{\f0 Arial;}}{\colortbl;\red0;}{\stylesheet{\s0 Normal;}}Hello})",
         "Hello"},
        // Ignorable destinations vanish with everything inside them.
        {R"({\rtf1{\*\generator x;}body})", "body"},
        {R"({\rtf1{\*\bkmkstart a}one{\*\bkmkend a} two})", "one two"},
        {R"({\rtf1 {\field{\*\fldinst HYPERLINK "http://x"}{\fldrslt link}} end})", "link end"},
        {R"({\rtf1 one\par two})", "one two"},
        {R"({\rtf1 caf\'e9})", "caf\xC3\xA9"},
        {R"({\rtf1 a\'zzb})", "ab"},
        {R"({\rtf1 a\'e)", "a"},
        // \uN with its fallback skipped; \uc changes the fallback length.
        {R"({\rtf1 x\u8364?y})", "x\xE2\x82\xACy"},
        {R"({\rtf1\uc2 x\u8364\'80\'80y})", "x\xE2\x82\xACy"},
        {R"({\rtf1\uc0 x\u-4064 y})", "x\xEF\x80\xA0y"},
        {R"({\rtf1 \u55357?\u56832?})", "\xF0\x9F\x98\x80"},
        {R"({\rtf1 a\-b})", "ab"},
        {R"({\rtf1 \{braces\}})", "{braces}"},
        {R"({\rtf1 a\~b\*c})", "a bc"},
        {R"(outside{\rtf1 in}after)", "in"},
        {R"({\rtf1 tab\tab{}line\line end\cell x\row y})", "tab line end x y"},
        // Line breaks of the RTF source are not text.
        {"{\\rtf1 a\r\nb}", "ab"},
        {R"({\rtf1 {\info{\title T}}{\pict 0102}text})", "text"},
        {R"(}{\rtf1 neg})", "neg"},
        {R"({\rtf1 \b0 bold\b0\i-1 x})", "boldx"},
        {R"({\rtf1 \\word})", "\\word"},
        {"{\\rtf1 \\\u00e9l\u00e8ve ok}", "l\u00e8ve ok"},
        {R"({\rtf1 \lquote q\rquote  \ldblquote d\rdblquote \emdash})",
         "\u2018q\u2019 \u201cd\u201d\u2014"},
        {R"({\rtf1 a\bin3 {}}b})", "ab"},
        {"{", ""},
        // Unbalanced and absurd input ends without output beyond the text.
        {R"({\rtf1\uc999999999 x\u65 abcdef})", "xA"},
        {std::string(5000, '{') + "deep" + std::string(10, '}'), "deep"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(rtf_to_text(in), out) << in;
}

// \'hh escapes are bytes of the document's code page: \ansicpg, or the
// charset of the current font.
TEST(RtfToText, CodePages) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({\rtf1\ansi\ansicpg1252 it\'92s 5\'80})", "it\u2019s 5\u20ac"},
        {R"({\rtf1\ansi\ansicpg1251 \'cf\'f0\'e8\'e2\'e5\'f2})",
         "\u041f\u0440\u0438\u0432\u0435\u0442"},
        {R"({\rtf1\ansi\ansicpg1252\deff0{\fonttbl{\f0\fcharset0 Arial;}{\f1\fcharset204 Times;}})"
         R"(\f0 caf\'e9 {\f1 \'c4\'e0}})",
         "caf\u00e9 \u0414\u0430"},
        {R"({\rtf1\ansi\ansicpg1252\deff1{\fonttbl{\f1\fcharset161 G;}}\'e1})", "\u03b1"},
        {R"({\rtf1\ansi\ansicpg932 \'82\'a0})", "\u3042"},
        // A code page ICU does not know reads as windows-1252.
        {R"({\rtf1\ansi\ansicpg99999 \'e9})", "\u00e9"},
        // Raw 8-bit bytes of a text that is not UTF-8 follow the code page too.
        {"{\\rtf1\\ansi\\ansicpg1251 \xcf\xf0\xe8}", "\u041f\u0440\u0438"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(rtf_to_text(in), out) << in;
}

// Outlook's encapsulated bodies: HTML rebuilt from \*\htmltag and the text
// outside \htmlrtf, then reduced like any HTML body; text bodies as they are.
TEST(RtfToText, Encapsulated) {
    const std::string html =
        R"({\rtf1\ansi\ansicpg1252\fromhtml1 \deff0{\fonttbl{\f0\fswiss Arial;}})"
        R"({\*\htmltag19 <html>}{\*\htmltag34 <head>}{\*\htmltag41 <style>})"
        R"({\*\htmltag241 p {margin:0}}{\*\htmltag49 </style>}{\*\htmltag2 \par })"
        R"({\*\htmltag64 <p class=x>}\htmlrtf {\htmlrtf0 Hello &amp; caf\'e9)"
        R"(\htmlrtf\par\htmlrtf0}\htmlrtf0 {\*\htmltag72 </p>})"
        R"({\*\htmltag0 \par }\htmlrtf\pard\plain RTF only\htmlrtf0 )"
        R"({\*\htmltag64 <p>}world{\*\htmltag84 &nbsp;}!{\*\htmltag72 </p>}})";
    EXPECT_EQ(rtf_to_text(html), "Hello & caf\u00e9\nworld !");
    // Preformatted HTML keeps its spaces inside, not at the ends of the body.
    EXPECT_EQ(rtf_to_text(R"({\rtf1\ansi\fromhtml1 {\*\htmltag0 <pre>}  a  b  )"
                          R"({\*\htmltag0 </pre>}})"),
              "a  b");
    EXPECT_EQ(
        rtf_to_text(R"({\rtf1\ansi\fromtext {\*\htmltag1 x}plain\htmlrtf hidden\htmlrtf0  text})"),
        "plain text");
}

// Keys are made of collapsed text, so two copies of a message that differ
// only in spacing must collapse alike, whatever the white space.
TEST(CollapseWhitespace, Rules) {
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"one", "one"},
        {"  one\r\n\r\n two\t\tthree  ", "one two three"},
        // Unicode White_Space outside ASCII: no-break, em and ideographic
        // spaces, next line.
        {"a\u00A0b\u2003\u3000c\u0085d", "a b c d"},
        {"\u00A0 lead and trail \u2029", "lead and trail"},
        // Not White_Space: zero width space and joiner stay.
        {"x\u200By\u200Dz", "x\u200By\u200Dz"},
        {"caf\u00E9  na\u00EFve \u65E5\u672C", "caf\u00E9 na\u00EFve \u65E5\u672C"},
        // Bytes that are not UTF-8 are kept as they are.
        {"bad \xC3 byte\xFF\xFE  end", "bad \xC3 byte\xFF\xFE end"},
        {std::string("nul\0 kept", 9), std::string("nul\0 kept", 9)},
    };
    for (const auto& c : cases) EXPECT_EQ(collapse_whitespace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvel
