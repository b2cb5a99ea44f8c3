#include "office/odf.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/bounded_text.h"
#include "base/unicode.h"
#include "base/xml_pull.h"
#include "office/zip_reader.h"

namespace corvel::office {

namespace {

// Repeat counts come from the file; a spreadsheet row that claims a
// million columns must not become a million tabs.
constexpr std::uint32_t kMaxRepeat = 1024;
constexpr std::uint32_t kMaxSpaces = 1024;
// A row repeated this often is shown this often; the rest of the repeats
// (the million-row tail a sheet is padded with) are not. Blank rows cost
// nothing either way: they are left out.
constexpr std::uint32_t kMaxRowRepeat = 65536;

// Containers in the styles of a document whose paragraphs are shown on its
// pages: headers and footers of the master pages.
bool is_page_margin(std::string_view name) {
    return name == "style:header" || name == "style:footer" || name == "style:header-left" ||
           name == "style:footer-left" || name == "style:header-first" ||
           name == "style:footer-first";
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::uint32_t count_attribute(std::string_view attrs, std::string_view name, std::uint32_t cap) {
    std::string_view raw;
    if (!find_xml_attribute(attrs, name, raw)) return 1;
    std::uint32_t value = 0;
    for (char c : raw) {
        if (c < '0' || c > '9') return 1;
        value = std::min<std::uint32_t>(cap, value * 10 + static_cast<std::uint32_t>(c - '0'));
    }
    return value == 0 ? 1 : value;
}

std::string attribute_text(std::string_view attrs, std::string_view name) {
    std::string_view raw;
    if (!find_xml_attribute(attrs, name, raw)) return {};
    std::string out;
    if (!unescape_xml_text(raw, out)) return {};
    return out;
}

struct Paragraph {
    std::string text;
    bool space_pending = false;         // collapsed white space not yet written
    std::vector<std::string> deferred;  // nested paragraphs, emitted after this one

    void add_text(std::string_view s) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char c = s[i];
            // A soft hyphen only marks where the word may break.
            if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xAD') {
                ++i;
                continue;
            }
            if (is_xml_space(c)) {
                space_pending = true;
                continue;
            }
            if (space_pending && !text.empty()) text.push_back(' ');
            space_pending = false;
            text.push_back(c);
        }
    }
    void add_literal(std::string_view s) {
        if (space_pending && !text.empty()) text.push_back(' ');
        space_pending = false;
        text.append(s);
    }
};

struct Cell {
    std::string text;
    std::uint32_t repeat = 1;
};

struct Table {
    std::vector<Cell> row;
    std::uint32_t row_repeat = 1;
    bool in_cell = false;
    Cell cell;
    std::string date_value;  // of the open cell, when it is a date cell
};

// Repeats make a few bytes of XML stand for a thousand copies of a cell;
// every string the walker builds is therefore held to what the text still
// has room for, and the walk ends once the text is full.
class ContentWalker {
public:
    explicit ContentWalker(std::uint64_t cap) : cap_(cap) {}

    // The text was cut at the cap: nothing read later could be kept.
    bool full() const { return full_; }
    bool cut() const { return cut_; }

    void start(std::string_view name, std::string_view attrs, bool empty) {
        if (name == "office:body") {
            ++body_;
            return;
        }
        if (is_page_margin(name) && body_ == 0 && !empty) {
            ++body_;
            margin_ = true;
            return;
        }
        if (body_ == 0) return;
        if (name == "office:text") text_document_ = true;
        if (skip_ > 0) {
            if (!empty) ++skip_;
            return;
        }
        // A comment's author and date are not part of what it says; its
        // paragraphs follow the commented one as lines of their own.
        if (name == "text:note-citation" || name == "text:tracked-changes" ||
            name == "office:annotation-end" || name == "dc:creator" || name == "dc:date" ||
            name == "meta:creator-initials") {
            if (!empty) skip_ = 1;
            return;
        }
        if (name == "text:p" || name == "text:h") {
            if (!empty)
                paragraphs_.emplace_back();
            else
                end_paragraph_text("");
            return;
        }
        if (name == "table:table") {
            if (!empty) tables_.emplace_back();
            return;
        }
        if (tables_.empty()) {
            if (!paragraphs_.empty()) inline_element(name, attrs);
            return;
        }
        Table& t = tables_.back();
        if (name == "table:table-row") {
            t.row.clear();
            t.row_repeat = count_attribute(attrs, "table:number-rows-repeated", kMaxRowRepeat);
        } else if (name == "table:table-cell" || name == "table:covered-table-cell") {
            t.cell = Cell{};
            t.cell.repeat = count_attribute(attrs, "table:number-columns-repeated", kMaxRepeat);
            t.date_value.clear();
            if (attribute_text(attrs, "office:value-type") == "date") {
                t.date_value = attribute_text(attrs, "office:date-value");
                if (t.date_value.ends_with("T00:00:00"))
                    t.date_value.resize(t.date_value.size() - 9);
            }
            t.in_cell = true;
            if (empty) end_cell();
        } else if (!paragraphs_.empty()) {
            inline_element(name, attrs);
        }
    }

    void end(std::string_view name) {
        if (name == "office:body" || (margin_ && is_page_margin(name))) {
            if (body_ > 0) --body_;
            margin_ = false;
            return;
        }
        if (body_ == 0) return;
        if (skip_ > 0) {
            --skip_;
            return;
        }
        if ((name == "text:p" || name == "text:h") && !paragraphs_.empty()) {
            Paragraph p = std::move(paragraphs_.back());
            paragraphs_.pop_back();
            std::string line = std::string(trim_unicode(p.text));
            for (auto& d : p.deferred) {
                if (d.empty()) continue;
                if (!line.empty()) line.push_back('\n');
                line.append(d);
                clip(line);
            }
            end_paragraph_text(std::move(line));
            return;
        }
        if (tables_.empty()) return;
        if (name == "table:table") {
            tables_.pop_back();
        } else if (name == "table:table-cell" || name == "table:covered-table-cell") {
            end_cell();
        } else if (name == "table:table-row") {
            end_row();
        }
    }

    void text(std::string_view s) {
        if (body_ == 0 || skip_ > 0 || paragraphs_.empty()) return;
        paragraphs_.back().add_text(s);
        clip(paragraphs_.back().text);
    }

    // The body, then the headers and footers after a blank line.
    // Headers and footers another walker (over styles.xml) found.
    void add_margins(const ContentWalker& other) {
        for (const std::string& line : other.margins_) {
            const bool was = margin_;
            margin_ = true;
            emit_line(line);
            margin_ = was;
        }
    }

    std::string finish() {
        std::string text(trim_unicode(out_));
        // Spreadsheets and presentations carry print headers (a sheet-name
        // field, "Page 1") that no one reads as the document's text.
        if (!text_document_) margins_.clear();
        for (std::size_t i = 0; i < margins_.size(); ++i) {
            if (!text.empty()) text.append(i == 0 ? "\n\n" : "\n");
            text.append(margins_[i]);
        }
        if (cut_utf8(text, cap_)) cut_ = true;
        return text;
    }

private:
    std::uint64_t room() const { return cap_ > out_.size() ? cap_ - out_.size() : 0; }

    // Holds `s` to the room left; anything beyond could never be written.
    void clip(std::string& s) {
        if (cut_utf8(s, room())) cut_ = true;
    }

    void inline_element(std::string_view name, std::string_view attrs) {
        Paragraph& p = paragraphs_.back();
        if (name == "text:s") {
            p.add_literal(std::string(count_attribute(attrs, "text:c", kMaxSpaces), ' '));
        } else if (name == "text:tab") {
            p.add_literal("\t");
        } else if (name == "text:line-break") {
            p.add_literal("\n");
        }
        clip(p.text);
    }

    // Where a finished paragraph goes: into the paragraph around it, else
    // into the open table cell, else out as a line.
    void end_paragraph_text(std::string line) {
        if (!paragraphs_.empty()) {
            paragraphs_.back().deferred.push_back(std::move(line));
            return;
        }
        if (!tables_.empty() && tables_.back().in_cell) {
            std::string& cell = tables_.back().cell.text;
            if (line.empty()) return;
            if (!cell.empty()) cell.push_back(' ');
            cell.append(line);
            clip(cell);
            return;
        }
        emit_line(line);
    }

    void emit_line(std::string_view line) {
        if (is_blank(line)) return;
        if (margin_) {
            // The same header on every kind of page is kept once.
            if (std::find(margins_.begin(), margins_.end(), line) == margins_.end() &&
                margins_size_ + line.size() <= room()) {
                margins_.emplace_back(line);
                margins_size_ += line.size() + 1;
            }
            return;
        }
        if (!out_.empty()) out_.push_back('\n');
        out_.append(line);
        if (cut_utf8(out_, cap_)) cut_ = full_ = true;
    }

    void end_cell() {
        Table& t = tables_.back();
        if (!t.in_cell) return;
        // The cell shows its date as its format writes it; the stored value
        // stands in only when no shown text was written.
        if (!t.date_value.empty() && is_blank(t.cell.text)) t.cell.text = t.date_value;
        t.row.push_back(std::move(t.cell));
        t.cell = Cell{};
        t.in_cell = false;
    }

    void end_row() {
        Table& t = tables_.back();
        while (!t.row.empty() && is_blank(t.row.back().text)) t.row.pop_back();
        std::string line;
        std::uint32_t columns = 0;
        bool first = true;
        for (const Cell& c : t.row) {
            for (std::uint32_t i = 0; i < c.repeat && columns < kMaxRepeat; ++i, ++columns) {
                if (!first) line.push_back('\t');
                first = false;
                line.append(c.text);
                clip(line);
                if (cut_) break;
            }
        }
        t.row.clear();
        if (is_blank(line)) return;
        const std::uint32_t repeat = t.row_repeat;
        t.row_repeat = 1;
        // Repeats are written out only where the cap bounds them: as lines
        // of the text, not into a cell or paragraph that holds them.
        const bool nested =
            (tables_.size() > 1 && tables_[tables_.size() - 2].in_cell) || !paragraphs_.empty();
        for (std::uint32_t i = 1; i < repeat && !nested && !full_; ++i) place_row(line);
        place_row(std::move(line));
    }

    void place_row(std::string line) {
        // A table inside a table cell becomes part of that cell's text.
        if (tables_.size() > 1 && tables_[tables_.size() - 2].in_cell && paragraphs_.empty()) {
            std::string& cell = tables_[tables_.size() - 2].cell.text;
            if (!cell.empty()) cell.push_back(' ');
            cell.append(line);
            clip(cell);
            return;
        }
        if (!paragraphs_.empty()) {
            paragraphs_.back().deferred.push_back(std::move(line));
            return;
        }
        emit_line(line);
    }

    std::uint64_t cap_;
    bool cut_ = false;
    bool full_ = false;
    int body_ = 0;
    int skip_ = 0;
    bool margin_ = false;  // inside a header or footer of the styles
    bool text_document_ = false;
    std::vector<std::string> margins_;
    std::uint64_t margins_size_ = 0;
    std::vector<Paragraph> paragraphs_;
    std::vector<Table> tables_;
    std::string out_;
};

// Feeds the events of `xml` to `walker` until the end or until the text is
// full; the error is the tokenizer's.
Status walk_xml(std::string_view xml, ContentWalker& walker) {
    XmlPullReader reader(xml, XmlTextMode::verbatim);
    while (!walker.full()) {
        const XmlEvent ev = reader.next();
        switch (ev.kind) {
            case XmlEventKind::start:
                walker.start(ev.name, ev.attrs, false);
                break;
            case XmlEventKind::empty:
                walker.start(ev.name, ev.attrs, true);
                break;
            case XmlEventKind::end:
                walker.end(ev.name);
                break;
            case XmlEventKind::text:
                walker.text(ev.text);
                break;
            case XmlEventKind::error:
                return make_error(reader.error());
            case XmlEventKind::eof:
                return {};
        }
    }
    return {};
}

void finish_walk(ContentWalker& walker, BoundedText& out) {
    out.append(walker.finish());
    if (walker.cut() || walker.full()) out.mark_cut();
}

}  // namespace

Status append_odf_content_text(std::string_view xml, BoundedText& out) {
    ContentWalker walker(out.room());
    if (auto st = walk_xml(xml, walker); !st) return st;
    finish_walk(walker, out);
    return {};
}

Result<std::string> odf_content_text(std::string_view xml) {
    BoundedText out(UINT64_MAX);
    if (auto st = append_odf_content_text(xml, out); !st) return st.failure();
    return std::move(out).take();
}

Status append_odf_text(const std::filesystem::path& path, std::string_view label,
                       BoundedText& out) {
    auto zip = ZipReader::open_file(path);
    if (!zip) return Error{zip.error_kind(), fmt::format("{} open error: {}", label, zip.error())};
    if (auto st = zip->read_directory(); !st) {
        return Error{st.error_kind(), fmt::format("{} zip error: {}", label, st.error())};
    }
    ZipEntryRead entry = zip->read_entry("content.xml");
    if (entry.status == ZipEntryRead::Status::open_failed) {
        return make_error(fmt::format("{} missing content.xml: {}", label, entry.reason));
    }
    if (entry.encrypted) {
        return make_error(ErrorKind::encrypted,
                          fmt::format("{} encrypted: password required", label));
    }
    if (!entry.ok()) return make_error(fmt::format("{} read xml error: {}", label, entry.reason));
    ContentWalker walker(out.room());
    if (auto st = walk_xml(entry.data, walker); !st)
        return Error{st.error_kind(), fmt::format("{} xml parse error: {}", label, st.error())};
    // Headers and footers live with the page styles. They are optional: a
    // damaged styles.xml leaves them out and the body still counts.
    if (!walker.full()) {
        ZipEntryRead styles = zip->read_entry("styles.xml");
        ContentWalker margins(out.room());
        if (styles.ok() && walk_xml(styles.data, margins).ok()) walker.add_margins(margins);
    }
    finish_walk(walker, out);
    return {};
}

Result<std::string> extract_odf_text(const std::filesystem::path& path, std::string_view label) {
    BoundedText out(UINT64_MAX);
    if (auto st = append_odf_text(path, label, out); !st) return st.failure();
    return std::move(out).take();
}

Status append_flat_odf_text(std::string_view xml, std::string_view label, BoundedText& out) {
    if (auto st = append_odf_content_text(xml, out); !st)
        return Error{st.error_kind(), fmt::format("{} xml parse error: {}", label, st.error())};
    return {};
}

Result<std::string> flat_odf_text(std::string_view xml, std::string_view label) {
    BoundedText out(UINT64_MAX);
    if (auto st = append_flat_odf_text(xml, label, out); !st) return st.failure();
    return std::move(out).take();
}

}  // namespace corvel::office
