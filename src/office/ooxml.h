// Plain text of Office Open XML packages: word-processing (.docx),
// spreadsheet (.xlsx) and presentation (.pptx) files. Each reader takes the
// path of the package and returns its text, or an error text naming the
// format and the step that failed; there is no partial result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_text.h"
#include "base/result.h"
#include "office/cell_format.h"

namespace corvel::office {

Result<std::string> extract_docx_text(const std::filesystem::path& path);
Result<std::string> extract_xlsx_text(const std::filesystem::path& path);
Result<std::string> extract_pptx_text(const std::filesystem::path& path);
// The spreadsheet's text appended to `out`, which stops at its cap: a
// string shared by many cells is never held more than the cap allows.
Status append_xlsx_text(const std::filesystem::path& path, BoundedText& out);

// Byte-level pieces of the readers, exposed for tests and fuzzing. Each
// parses one part held in memory; the error text is the tokenizer's.
Result<std::string> docx_document_text(std::string_view xml);
Result<std::string> pptx_slide_text(std::string_view xml);
// A missing or malformed table is not an error: the result is then empty.
std::vector<std::string> xlsx_shared_strings(std::string_view xml);
// How numbers of a workbook are shown: the format code of each cell format
// (by the cell's s attribute; built-in ids resolved to their codes) and the
// date system.
struct XlsxStyles {
    std::vector<NumberFormat> formats;
    bool date1904 = false;
};
// From xl/styles.xml and xl/workbook.xml; anything unreadable gives plain
// numbers.
XlsxStyles xlsx_styles(std::string_view styles_xml, std::string_view workbook_xml);
Result<std::string> xlsx_sheet_text(std::string_view xml, const std::vector<std::string>& shared,
                                    const XlsxStyles& styles);
Result<std::string> xlsx_sheet_text(std::string_view xml, const std::vector<std::string>& shared);
// Rows appended to `out` as they end, a line feed before every row but the
// text's first; stops reading once `out` is full.
Status append_xlsx_sheet_text(std::string_view xml, const std::vector<std::string>& shared,
                              const XlsxStyles& styles, BoundedText& out);

// Part order when the package's own list is missing or leaves parts out:
// by the number in "slideN.xml" or "sheetN.xml", unnumbered names last, ties
// by the whole name.
std::uint32_t pptx_slide_key(std::string_view entry_name);
void sort_pptx_slide_names(std::vector<std::string>& names);

}  // namespace corvel::office
