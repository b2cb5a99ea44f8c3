// Spreadsheet text (.xlsx): the worksheets in the order the workbook lists
// them, every number as its cell's format shows it.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/bounded_text.h"
#include "base/encoding.h"
#include "base/unicode.h"
#include "base/xml_pull.h"
#include "office/cell_format.h"
#include "office/ooxml.h"
#include "office/ooxml_common.h"
#include "office/zip_reader.h"

namespace corvel::office {

using namespace ooxml;

// Each si element becomes one entry, in document order, since cells refer to strings by position.
// Its text is all t content, plain or in rich runs, except what lies inside rPh. Verbatim mode
// keeps the strings' spaces.
std::vector<std::string> xlsx_shared_strings(std::string_view xml) {
    XmlPullReader reader(xml, XmlTextMode::verbatim);
    std::vector<std::string> table;
    std::string current;
    bool in_item = false;
    int text = 0;      // depth inside t
    int phonetic = 0;  // depth inside rPh: reading aids, not the cell's text
    while (true) {
        const XmlEvent ev = reader.next();
        switch (ev.kind) {
            case XmlEventKind::start: {
                const std::string_view local = local_name(ev.name);
                // A new item starts from empty text even if the previous one never closed.
                if (local == "si") {
                    current.clear();
                    in_item = true;
                } else if (local == "t") {
                    ++text;
                } else if (local == "rPh") {
                    ++phonetic;
                }
                break;
            }
            case XmlEventKind::end: {
                const std::string_view local = local_name(ev.name);
                if (local == "t") {
                    --text;
                } else if (local == "rPh") {
                    --phonetic;
                } else if (local == "si") {
                    table.push_back(current);
                    current.clear();
                    in_item = false;
                }
                break;
            }
            case XmlEventKind::text:
                if (in_item && text > 0 && phonetic == 0) current.append(ev.text);
                break;
            case XmlEventKind::error:
                // With an empty table, every shared-string cell shows nothing.
                return {};  // a malformed table counts as no table
            case XmlEventKind::eof:
                return table;
            default:
                break;
        }
    }
}

// Two passes. The first reads styles.xml: numFmt elements give custom codes, and each xf inside
// cellXfs adds one format, in order, so a cell's s attribute indexes `formats`. The second reads
// workbookPr's date1904 from workbook.xml. A styles error drops everything; a workbook error only
// ends its scan.
XlsxStyles xlsx_styles(std::string_view styles_xml, std::string_view workbook_xml) {
    XlsxStyles styles;
    std::unordered_map<std::uint32_t, std::string> codes;
    {
        XmlPullReader reader(styles_xml);
        bool in_cell_xfs = false;
        for (XmlEvent ev = reader.next(); ev.kind != XmlEventKind::eof; ev = reader.next()) {
            if (ev.kind == XmlEventKind::error) return XlsxStyles{};
            const std::string_view local = local_name(ev.name);
            // Self-closing elements count as opening ones, since xf and numFmt are usually empty
            // elements.
            const bool opens = ev.kind == XmlEventKind::start || ev.kind == XmlEventKind::empty;
            if (ev.kind == XmlEventKind::start && local == "cellXfs") in_cell_xfs = true;
            if (ev.kind == XmlEventKind::end && local == "cellXfs") in_cell_xfs = false;
            if (!opens) continue;
            std::string_view id_text;
            std::uint32_t id = 0;
            if (!find_xml_attribute(ev.attrs, "numFmtId", id_text) ||
                !parse_unsigned(id_text, id)) {
                // An xf with no usable numFmtId still takes its slot, as the default format, so
                // that later indexes stay aligned.
                if (local == "xf" && in_cell_xfs) styles.formats.emplace_back();
                continue;
            }
            if (local == "numFmt") {
                std::string_view code;
                std::string unescaped;
                if (find_xml_attribute(ev.attrs, "formatCode", code) &&
                    unescape_xml_text(code, unescaped)) {
                    codes[id] = std::move(unescaped);
                }
            } else if (local == "xf" && in_cell_xfs) {
                // A custom code read before this xf wins over the built-in format of the same id.
                const auto it = codes.find(id);
                styles.formats.emplace_back(it == codes.end() ? builtin_number_format(id)
                                                              : std::string_view(it->second));
            }
        }
    }
    XmlPullReader reader(workbook_xml);
    for (XmlEvent ev = reader.next();
         ev.kind != XmlEventKind::eof && ev.kind != XmlEventKind::error; ev = reader.next()) {
        std::string_view value;
        if ((ev.kind == XmlEventKind::start || ev.kind == XmlEventKind::empty) &&
            local_name(ev.name) == "workbookPr" &&
            find_xml_attribute(ev.attrs, "date1904", value)) {
            // Only "1" and "true" turn the 1904 system on.
            styles.date1904 = value == "1" || value == "true";
        }
    }
    return styles;
}

Result<std::string> xlsx_sheet_text(std::string_view xml, const std::vector<std::string>& shared) {
    // With empty styles every number is shown in general form.
    return xlsx_sheet_text(xml, shared, XlsxStyles{});
}

Result<std::string> xlsx_sheet_text(std::string_view xml, const std::vector<std::string>& shared,
                                    const XlsxStyles& styles) {
    // The cap is the largest 64-bit value, so in practice nothing is cut.
    BoundedText out(UINT64_MAX);
    if (auto st = append_xlsx_sheet_text(xml, shared, styles, out); !st) return st.failure();
    return std::move(out).take();
}

// Rows are joined by newlines and the cells of a row by tabs. The output follows the order of c
// elements in the XML, so columns with no c element leave no gap. Text appended before an error
// stays in `out`.
Status append_xlsx_sheet_text(std::string_view xml, const std::vector<std::string>& shared,
                              const XlsxStyles& styles, BoundedText& out) {
    XmlPullReader reader(xml, XmlTextMode::verbatim);
    // Cells are written as they end: a shared string used by a thousand
    // cells is never copied a thousand times before the cap can stop it. A
    // row is held back only while it is blank (it may stay blank and is
    // then left out), and that only up to the room left.
    std::size_t row_start = out.size();
    std::size_t row_cells = 0;
    bool row_blank = true;
    std::string held;
    bool held_over = false;
    std::string cell_text;
    std::string cell_type;
    std::uint32_t cell_style = 0;
    bool in_row = false;
    bool in_cell = false;
    bool in_value = false;
    int in_inline = 0;  // depth inside the t elements of an inline string
    int phonetic = 0;

    auto add_cell = [&](std::string_view value) {
        if (!in_row) return;  // a cell outside any row is not shown
        // The first cell of a row takes "\n" unless nothing is in `out` yet; every later cell
        // takes "\t".
        const std::string_view separator = row_cells++ > 0 ? "\t" : row_start > 0 ? "\n" : "";
        if (row_blank && is_blank(value)) {
            if (!held_over) {
                held.append(separator);
                held.append(value);
                // Once `held` has been cut to the room left, no further blank cells are held.
                held_over = cut_utf8(held, out.room());
            }
            return;
        }
        // The first non-blank cell writes the held separators first, so the earlier blank cells
        // keep their positions. Example: cells "", "", "x" give "\n\t\tx".
        if (row_blank) {
            out.append(held);
            if (held_over) out.mark_cut();
            held.clear();
            row_blank = false;
        }
        out.append(separator);
        out.append(value);
    };
    auto finish_cell = [&] {
        const std::string_view v = trim_unicode(cell_text);
        std::uint64_t index = 0;
        // A shared-string index past the table shows nothing, and a value that is not a number is
        // shown as it stands.
        if (cell_type == "s") {
            if (v.empty()) {
                add_cell({});
            } else if (parse_unsigned(v, index)) {
                add_cell(index < shared.size()
                             ? std::string_view(shared[static_cast<std::size_t>(index)])
                             : std::string_view());
            } else {
                add_cell(v);
            }
        } else if (cell_type == "inlineStr" || cell_type == "str") {
            add_cell(cell_text);  // text results keep their spaces
        } else if (cell_type == "b") {
            // Values other than "1" and "0" are shown unchanged.
            add_cell(v == "1" ? "TRUE" : v == "0" ? "FALSE" : v);
        } else if (cell_type.empty() || cell_type == "n") {
            // from_chars, not strtod: the stored value always uses a point,
            // whatever the process's locale says.
            double value = 0;
            std::string_view number = v;
            // from_chars does not accept a leading '+'. The whole value must parse: "1e3" becomes
            // 1000, while "12abc" is shown as it stands.
            if (number.starts_with('+')) number.remove_prefix(1);
            const auto parsed =
                std::from_chars(number.data(), number.data() + number.size(), value);
            if (number.empty() || parsed.ec != std::errc() ||
                parsed.ptr != number.data() + number.size()) {
                add_cell(v);
            } else {
                // Used when the style index has no format, for example s="5" with only 3 formats
                // or with default styles.
                static const NumberFormat general;
                const NumberFormat& format =
                    cell_style < styles.formats.size() ? styles.formats[cell_style] : general;
                add_cell(format.show(value, styles.date1904));
            }
        } else {
            add_cell(v);  // errors ("#DIV/0!") and ISO dates are stored as shown
        }
    };

    while (true) {
        const XmlEvent ev = reader.next();
        switch (ev.kind) {
            case XmlEventKind::start: {
                const std::string_view local = local_name(ev.name);
                if (local == "row") {
                    // Each row starts with nothing held.
                    row_start = out.size();
                    row_cells = 0;
                    row_blank = true;
                    held.clear();
                    held_over = false;
                    in_row = true;
                } else if (local == "c") {
                    cell_type.clear();
                    cell_text.clear();
                    cell_style = 0;
                    std::string_view attr;
                    if (find_xml_attribute(ev.attrs, "t", attr)) {
                        // The type is kept as lossily decoded UTF-8, so odd bytes cannot break the
                        // comparisons that follow.
                        cell_type = decode_utf8_lossy(as_bytes(attr));
                    }
                    if (find_xml_attribute(ev.attrs, "s", attr)) parse_unsigned(attr, cell_style);
                    in_cell = true;
                    in_value = false;
                    in_inline = 0;
                    phonetic = 0;
                } else if (in_cell) {
                    if (local == "v") {
                        in_value = true;
                    } else if (local == "rPh") {
                        ++phonetic;
                    } else if (cell_type == "inlineStr" && local == "t") {
                        ++in_inline;
                    }
                }
                break;
            }
            case XmlEventKind::text:
                // Text is kept only from v, or from the t elements of an inline string outside
                // phonetic runs.
                if (in_value || (in_inline > 0 && phonetic == 0)) cell_text.append(ev.text);
                break;
            case XmlEventKind::end: {
                const std::string_view local = local_name(ev.name);
                if (local == "c") {
                    finish_cell();
                    // Nothing more can be kept: the rest of the sheet is not read.
                    if (out.cut()) return {};
                    cell_text.clear();
                    cell_type.clear();
                    in_cell = in_value = false;
                    in_inline = 0;
                } else if (local == "t") {
                    if (in_inline > 0) --in_inline;
                } else if (local == "rPh") {
                    if (phonetic > 0) --phonetic;
                } else if (local == "v") {
                    in_value = false;
                } else if (local == "row" && in_row) {
                    // Separators held for a row that stayed blank are dropped. With `in_row`
                    // false, cells up to the next row are ignored.
                    held.clear();  // a blank row is left out
                    row_cells = 0;
                    in_row = false;
                }
                break;
            }
            case XmlEventKind::error:
                return make_error(reader.error());
            case XmlEventKind::eof:
                return {};
            default:
                break;
        }
    }
}

// Same as the appending form, but with no cap in practice.
Result<std::string> extract_xlsx_text(const std::filesystem::path& path) {
    BoundedText out(UINT64_MAX);
    if (auto st = append_xlsx_text(path, out); !st) return st.failure();
    return std::move(out).take();
}

Status append_xlsx_text(const std::filesystem::path& path, BoundedText& out) {
    // The encryption check comes first and returns its own error before the file is opened as a
    // zip.
    if (auto encrypted = encrypted_package(path, "xlsx")) return std::move(*encrypted);
    auto zip = ZipReader::open_file(path);
    if (!zip) return zip.failure_with_prefix("xlsx open error: ");
    if (auto st = zip->read_directory(); !st) {
        return st.failure_with_prefix("xlsx zip error: ");
    }
    auto names = zip->entry_names();
    if (!names) return names.failure_with_prefix("xlsx worksheet list error: ");
    const std::string kShared = "xl/sharedStrings.xml", kStyles = "xl/styles.xml",
                      kWorkbook = "xl/workbook.xml", kRels = relationships_part(kWorkbook);
    auto parts = read_named_parts(*zip, {kShared, kStyles, kWorkbook, kRels}, *names);
    std::vector<std::string> shared;
    // Without a readable shared-strings part, the table is empty and shared-string cells show
    // nothing.
    if (const auto sst = parts.find(kShared); sst != parts.end() && sst->second.ok()) {
        shared = xlsx_shared_strings(sst->second.data);
    }
    // Only the parsed table is needed from here on, so the raw XML is released.
    parts.erase(kShared);
    // Number formats and the date system; without them numbers are shown
    // as plain numbers.
    // A part the archive lacks reads as an empty one.
    const ZipEntryRead& styles_part = parts[kStyles];
    const ZipEntryRead& workbook_part = parts[kWorkbook];
    const ZipEntryRead& workbook_rels = parts[kRels];
    const XlsxStyles styles =
        xlsx_styles(styles_part.ok() ? std::string_view(styles_part.data) : std::string_view(),
                    workbook_part.ok() ? std::string_view(workbook_part.data) : std::string_view());
    // The workbook lists its sheets in the order of their tabs, each by a
    // relationship to its part; part names say nothing about that order.
    std::vector<std::string> sheets = names_matching(*names, "xl/worksheets/", ".xml");
    // Sheets are sorted by part name by default; the workbook's own order replaces that only when
    // both the workbook and its relationships were read.
    sort_pptx_slide_names(sheets);
    if (workbook_part.ok() && workbook_rels.ok()) {
        sheets = in_listed_order(
            sheets, ordered_targets(workbook_part.data, "sheet",
                                    parse_relationships(kWorkbook, workbook_rels.data)));
    }

    // Sheets are parsed in the order the package stores them and joined in
    // workbook order; together they may hold no more than the cap, so that the
    // texts kept while waiting for their turn stay within it too.
    std::uint64_t budget = out.room();
    bool cut = false;
    auto parse = [&](std::string_view xml) -> Result<std::string> {
        BoundedText sheet(budget);
        if (auto st = append_xlsx_sheet_text(xml, shared, styles, sheet); !st) return st.failure();
        // The flag remembers whether any single sheet was cut, even when the joined text is not.
        cut = cut || sheet.cut();
        budget -= sheet.size();
        return std::move(sheet).take();
    };
    BoundedText joined(out.room());
    if (auto st = append_parts(*zip, sheets, parse, "xlsx worksheet", joined); !st) return st;
    // Trimming removes leading and trailing whitespace once, after all sheets are joined.
    out.append(trim_unicode(joined.view()));
    if (cut || joined.cut()) out.mark_cut();
    return {};
}

}  // namespace corvel::office
