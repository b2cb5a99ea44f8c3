#include "output/exceptions_report.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

TEST(ExceptionReasons, NotesInAUsersWords) {
    struct Case {
        std::vector<std::string> notes;
        std::vector<std::string> reasons;
    } cases[] = {
        {{}, {}},
        {{"ocr_applied"}, {}},
        {{"ocr_cache_hit"}, {}},
        {{"ocr_empty", "image_no_text"}, {"ocr_empty"}},
        {{"ocr_unavailable"}, {"ocr_unavailable"}},
        {{"legacy scan fallback"}, {"legacy scan fallback"}},
        {{"pdf extract error: pdf load error: the document is encrypted with a password",
          "ocr_empty"},
         {"encrypted: password required", "ocr_empty"}},
        {{"legacy xls parse warning: xls encrypted: password required"},
         {"encrypted: password required"}},
        {{"docx zip error: truncated", "docx zip error: truncated"},
         {"corrupt: docx zip error: truncated"}},
    };
    for (const auto& c : cases) EXPECT_EQ(exception_reasons(c.notes), c.reasons);
}

}  // namespace
}  // namespace corvel
