#include "base/xml_pull.h"

#include <gtest/gtest.h>

namespace corvel::office {
namespace {

// Renders the event stream compactly: S:start E:end M:empty T:text, and
// ERR when the tokenizer fails.
std::string events(std::string_view xml) {
    XmlPullReader reader(xml);
    std::string out;
    for (int guard = 0; guard < 1000; ++guard) {
        XmlEvent ev = reader.next();
        if (!out.empty() && ev.kind != XmlEventKind::eof) out += ' ';
        switch (ev.kind) {
            case XmlEventKind::start:
                out += "S:" + std::string(ev.name);
                break;
            case XmlEventKind::end:
                out += "E:" + std::string(ev.name);
                break;
            case XmlEventKind::empty:
                out += "M:" + std::string(ev.name);
                break;
            case XmlEventKind::text:
                out += "T:" + std::string(ev.text);
                break;
            case XmlEventKind::error:
                return out + "ERR";
            case XmlEventKind::eof:
                return out;
        }
    }
    return out + "LOOP";
}

TEST(XmlPull, EventStreams) {
    struct Case {
        const char* name;
        std::string xml;
        std::string expected;
    } cases[] = {
        {"trims text", "<a>  hi there \r\n</a>", "S:a T:hi there E:a"},
        {"drops blank nodes", "<a> \n\t<b/> </a>", "S:a M:b E:a"},
        {"prefixed names", "<w:p><w:r><w:t>x</w:t></w:r></w:p>",
         "S:w:p S:w:r S:w:t T:x E:w:t E:w:r E:w:p"},
        {"entities", "<a>&lt;x&gt; &amp; &apos;&quot; &#65;&#x42;&#xe9;</a>",
         "S:a T:<x> & '\" AB\u00e9 E:a"},
        {"escaped space survives trimming", "<a>&#32;x</a>", "S:a T: x E:a"},
        {"undefined entity drops node", "<a>bad &nbsp; node</a><b>ok</b>", "S:a E:a S:b T:ok E:b"},
        {"unterminated reference drops node", "<a>x &amp y</a>", "S:a E:a"},
        {"null reference drops node", "<a>x&#0;</a>", "S:a E:a"},
        {"surrogate reference drops node", "<a>&#xD800;</a>", "S:a E:a"},
        {"too large reference drops node", "<a>&#x110000;</a>", "S:a E:a"},
        {"invalid UTF-8 drops node", "<a>\xff\xfe</a><b>ok</b>", "S:a E:a S:b T:ok E:b"},
        {"comments split text, not validated", "<a>one<!-- c -- x -->two</a>",
         "S:a T:one T:two E:a"},
        {"cdata ignored", "<a><![CDATA[x<y>]]>z</a>", "S:a T:z E:a"},
        {"prolog ignored",
         "\xEF\xBB\xBF<?xml version='1.0'?><!DOCTYPE a [<!ENTITY e 'x>'>]><a>t</a>", "S:a T:t E:a"},
        {"quoted > in attribute", "<a x='1>2' y=\"/>\">t</a>", "S:a T:t E:a"},
        {"empty element with attributes", "<c r=\"A1\" s=\"1\"/>", "M:c"},
        {"space in end tag", "<a>t</a >", "S:a T:t E:a"},
        {"text outside root", "lead<a/>tail", "T:lead M:a T:tail"},
        {"open elements at end are not an error", "<a><b>t", "S:a S:b T:t"},
        {"mismatched end tag", "<a><b></a>", "S:a S:b ERR"},
        {"unexpected end tag", "<a/></a>", "M:a ERR"},
        {"unterminated start tag", "<a><b x='1'", "S:a ERR"},
        {"unterminated comment", "<a><!-- x", "S:a ERR"},
        {"unterminated cdata", "<a><![CDATA[x", "S:a ERR"},
        {"unterminated instruction", "<?xml ", "ERR"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(events(c.xml), c.expected) << c.name;
    }
}

TEST(XmlPull, RecoveringReportsCdataAndMalformedNodes) {
    struct Case {
        const char* name;
        std::string xml;
        std::string expected;  // T: text, R: a malformed node's raw text
    } cases[] = {
        {"cdata is text", "<a><![CDATA[ x<y> ]]>z</a>", "T:x<y> T:z"},
        {"blank cdata is none", "<a><![CDATA[  ]]></a>", ""},
        {"undeclared entity", "<a>Caf&eacute;</a>", "R:Caf&eacute;"},
        {"bare ampersand", "<a>AT&T</a><b>ok &amp; fine</b>", "R:AT&T T:ok & fine"},
    };
    for (const auto& c : cases) {
        XmlPullReader reader(c.xml, XmlTextMode::trimmed, XmlRecovery::recover);
        std::string out;
        for (XmlEvent ev = reader.next(); ev.kind != XmlEventKind::eof; ev = reader.next()) {
            ASSERT_NE(ev.kind, XmlEventKind::error) << c.name;
            if (ev.kind != XmlEventKind::text) continue;
            if (!out.empty()) out += ' ';
            out += (ev.malformed ? "R:" : "T:") + std::string(ev.text);
        }
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(XmlPull, ErrorIsStickyAndDescribed) {
    XmlPullReader reader("<a></b>");
    EXPECT_EQ(reader.next().kind, XmlEventKind::start);
    EXPECT_EQ(reader.next().kind, XmlEventKind::error);
    EXPECT_NE(reader.error().find("</b>"), std::string::npos) << reader.error();
    EXPECT_EQ(reader.next().kind, XmlEventKind::error);
}

TEST(XmlPull, FindsAttributeByExactName) {
    std::string_view value;
    const std::string_view attrs = " r=\"A1\" tt='x' t = 's' s=\"2\"";
    ASSERT_TRUE(find_xml_attribute(attrs, "t", value));
    EXPECT_EQ(value, "s");
    ASSERT_TRUE(find_xml_attribute(attrs, "s", value));
    EXPECT_EQ(value, "2");
    EXPECT_FALSE(find_xml_attribute(attrs, "x", value));
    EXPECT_FALSE(find_xml_attribute(" r=A1 t=\"s\"", "t", value));  // malformed list stops
}

}  // namespace
}  // namespace corvel::office
