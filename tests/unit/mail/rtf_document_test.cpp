// RTF documents as lines: paragraphs one line each, tracked deletions left
// out, footnotes, comments, text boxes, headers and footers after the body.
#include <gtest/gtest.h>

#include "mail/rtf_text.h"

namespace corvel {
namespace {

// Each case runs one RTF body through both extractors, so the document form, with paragraphs as
// lines and side text after one blank line, can be compared with the mail form, where everything
// ends up on a single space-joined line.
TEST(RtfDocumentText, RevisionsAndDestinations) {
    // Every body is appended to this prefix, which opens the outer group and a font table but
    // never closes it; each body supplies the closing brace, and nothing from the prefix appears
    // in any expected text.
    const std::string head = "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 ";
    struct Case {
        const char* name;
        // RTF that follows the shared header and ends with the brace closing the document group.
        std::string body;
        std::string document;  // rtf_document_text
        std::string mail;      // rtf_to_text
    } cases[] = {
        {"paragraphs are lines", "First  line\\par\\par Second\\line third}",
         "First line\nSecond\nthird", "First line Second third"},
        {"a deleted group is left out", "Kept {\\deleted struck }words\\par}", "Kept words",
         "Kept words"},
        {"deletion switched off again", "A \\deleted gone \\deleted0 B\\par}", "A B", "A B"},
        {"a footnote follows the body",
         "Body{\\super\\chftn}{\\*\\footnote\\pard{\\super\\chftn} Note text.} continues.\\par "
         "End.}",
         "Body continues.\nEnd.\n\nNote text.", "Body continues. End. Note text."},
        {"a comment without its author",
         "Clause.{\\*\\atnid R}{\\*\\atnauthor Reviewer}\\chatn{\\*\\annotation{\\*\\atndate 1}"
         "Check this.} Next.\\par}",
         "Clause. Next.\n\nCheck this.", "Clause. Next. Check this."},
        {"a text box, not its properties nor its fallback copy",
         "Page.{\\shp{\\*\\shpinst{\\sp{\\sn shapeType}{\\sv 202}}{\\shptxt Boxed words.\\par}}"
         "{\\shprslt Boxed words.}}\\par}",
         "Page.\n\nBoxed words.", "Page. Boxed words."},
        {"headers and footers are side text too", "{\\header\\pard Running head\\par}Body.\\par}",
         "Body.\n\nRunning head", "Body. Running head"},
        {"other ignorable destinations stay skipped", "Text{\\*\\generator Writer;}\\par}", "Text",
         "Text"},
    };
    // Both expectations run for every case, so one failing extractor does not hide the other's
    // result.
    for (const Case& c : cases) {
        // The case name is streamed into the failure message so a mismatch names the case that
        // broke.
        EXPECT_EQ(rtf_document_text(head + c.body), c.document) << c.name;
        EXPECT_EQ(rtf_to_text(head + c.body), c.mail) << c.name;
    }
}

}  // namespace
}  // namespace corvel
