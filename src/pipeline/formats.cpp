// The format table and the adapters that turn each reader's output into item
// records. Format names are spelled here and nowhere else in the program.
#include "pipeline/formats.h"

#include <fmt/format.h>

#include "base/bounded_text.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "ocr/ocr.h"
#include "ocr/pdf_text.h"
#include "office/legacy_office.h"
#include "office/odf.h"
#include "office/ooxml.h"
#include "parser/mbox_stream.h"
#include "parser/mime_message.h"
#include "parser/msg_record.h"
#include "parser/text_file.h"
#include "pipeline/dispatch.h"
#include "pst/pst_extract.h"

namespace corvel {

namespace {

std::vector<ItemRecord> one(ItemRecord record) {
    std::vector<ItemRecord> records;
    records.push_back(std::move(record));
    return records;
}

// OOXML: a reader error stays in the record's notes; the file still yields
// its one document record.
template <Result<std::string> (*Extract)(const std::filesystem::path&)>
ParseResult read_ooxml(const WorkItem& item, const ParseContext&) {
    auto text = Extract(item.path);
    if (text) return one(make_document_record(item, std::move(text).value(), {}));
    return one(make_document_record(item, "", {note_from(text.failure())}));
}

// A spreadsheet's text is built under the item text cap: one shared string
// used by every cell must not be copied beyond it.
ParseResult read_xlsx(const WorkItem& item, const ParseContext& context) {
    BoundedText text(context.max_item_text_bytes);
    if (auto st = office::append_xlsx_text(item.path, text); !st)
        return one(make_document_record(item, "", {note_from(st.failure())}));
    std::vector<Note> notes;
    if (text.cut()) notes.push_back(item_text_cut_note(text.cap()));
    return one(make_document_record(item, std::move(text).take(), std::move(notes)));
}

ParseResult read_legacy_office(const WorkItem& item, const ParseContext&) {
    std::vector<Note> notes;
    auto text = office::extract_legacy_office_text(item.path, notes);
    if (text) return one(make_document_record(item, std::move(text).value(), std::move(notes)));
    return one(make_document_record(item, "",
                                    {note_from(text.failure_with_prefix(fmt::format(
                                        "legacy {} parse warning: ", item.extension)))}));
}

// An Outlook message that cannot be read fails its file.
ParseResult read_message(const WorkItem& item, const ParseContext&) {
    auto record = read_msg_record(item.path);
    if (!record) return record.failure();
    record->file_path = display_path(item.path);
    return one(std::move(record).value());
}

// A flat OpenDocument file of at most `max_bytes` bytes, its text appended
// to `out`: "{label} read error: {}" when it cannot be read or is larger.
Status append_flat_odf_file_text(const std::filesystem::path& path, std::string_view label,
                                 std::uint64_t max_bytes, BoundedText& out) {
    auto file = read_text_file_bytes(path, max_bytes, label);
    if (!file) return file.failure();
    // Half an XML document has no meaningful text order to offer.
    if (file->cut()) {
        return make_error(fmt::format("{} read error: file of {} bytes is larger than {} bytes",
                                      label, file->total, max_bytes));
    }
    return office::append_flat_odf_text(decode_document_bytes(file->bytes), label, out);
}

// OpenDocument: like OOXML, an error stays in the notes of the one record.
// The text is built under the item text cap, repeated cells included.
template <bool Flat>
ParseResult read_odf(const WorkItem& item, const ParseContext& context) {
    BoundedText text(context.max_item_text_bytes);
    Status st =
        Flat ? append_flat_odf_file_text(item.path, item.extension, context.max_text_bytes, text)
             : office::append_odf_text(item.path, item.extension, text);
    if (!st) return one(make_document_record(item, "", {note_from(st.failure())}));
    std::vector<Note> notes;
    if (text.cut()) notes.push_back(item_text_cut_note(text.cap()));
    return one(make_document_record(item, std::move(text).take(), std::move(notes)));
}

// A mail file that holds no message fails, like an unreadable .msg.
ParseResult read_eml(const WorkItem& item, const ParseContext& context) {
    auto record = read_eml_record(item.path, display_path(item.path), context.max_item_text_bytes);
    if (!record) return record.failure();
    return one(std::move(record).value());
}

// Text-like files: a read error fails nothing but leaves an empty document
// with the error in its notes, as the other document readers do.
template <TextKind Kind>
ParseResult read_text_like(const WorkItem& item, const ParseContext& context) {
    auto doc = read_text_document(item.path, Kind, context.max_text_bytes);
    if (!doc) return one(make_document_record(item, "", {note_from(doc.failure())}));
    return one(make_document_record(item, std::move(doc->text), std::move(doc->notes)));
}

void stream_mbox_file(const std::filesystem::path& path, const std::string& display_path,
                      MailboxSink& sink, const PstRuntimeCounters&) {
    stream_mbox(path, display_path, sink);
}

OcrSettings ocr_settings(const ParseContext& context) {
    return OcrSettings{context.ocr_enabled, context.ocr_lang, context.ocr_max_pages,
                       context.ocr_auto};
}

ParseResult read_pdf(const WorkItem& item, const ParseContext& context) {
    // Without the PDF plugin no PDF can be read: the file fails (and a
    // resumed run tries it again) rather than becoming an empty item.
    if (auto plugin = pdf_plugin(); !plugin) return plugin.failure();
    OcrText out = read_pdf_with_ocr(item.path, ocr_settings(context), context.ocr_cache);
    return one(make_document_record(item, std::move(out.text), std::move(out.notes)));
}

ParseResult read_image(const WorkItem& item, const ParseContext& context) {
    OcrText out = read_image_with_ocr(item.path, ocr_settings(context), context.ocr_cache);
    return one(make_document_record(item, std::move(out.text), std::move(out.notes)));
}

FormatRow document(std::string_view ext, ReaderFn read) {
    return FormatRow{ext, FormatRoute::Document, read, nullptr, false, true, false};
}

FormatRow text_like(std::string_view ext, ReaderFn read) {
    FormatRow row = document(ext, read);
    row.prefix_only = true;
    return row;
}

FormatRow legacy_office(std::string_view ext) {
    return FormatRow{ext, FormatRoute::Document, &read_legacy_office, nullptr, true, true, false};
}

FormatRow archive(std::string_view ext, std::string_view format, bool single_file = false) {
    return FormatRow{ext,    FormatRoute::Archive, nullptr, nullptr, false, true, false,
                     format, single_file};
}

FormatRow mailbox(std::string_view ext, MailboxReaderFn stream, bool libpff) {
    return FormatRow{ext, FormatRoute::Mailbox, nullptr, stream, false, true, libpff};
}

}  // namespace

const std::vector<FormatRow>& format_table() {
    // Compressed tarballs end in gz, bz2 or xz like single compressed files;
    // archive_format_name tells them apart by the whole name.
    static const std::vector<FormatRow> table = {
        archive("zip", "zip"),
        archive("7z", "7z"),
        archive("tar", "tar"),
        archive("tgz", "tar_gz"),
        archive("tbz", "tar_bz2"),
        archive("tbz2", "tar_bz2"),
        archive("txz", "tar_xz"),
        archive("gz", "gz", true),
        archive("bz2", "bz2", true),
        archive("xz", "xz", true),
        mailbox("pst", &stream_pst, true),
        mailbox("ost", &stream_pst, true),
        mailbox("mbox", &stream_mbox_file, false),
        document("msg", &read_message),
        document("eml", &read_eml),
        document("pdf", &read_pdf),
        legacy_office("doc"),
        legacy_office("xls"),
        legacy_office("ppt"),
        document("docx", &read_ooxml<&office::extract_docx_text>),
        document("xlsx", &read_xlsx),
        document("pptx", &read_ooxml<&office::extract_pptx_text>),
        document("odt", &read_odf<false>),
        document("ods", &read_odf<false>),
        document("odp", &read_odf<false>),
        document("fodt", &read_odf<true>),
        document("fods", &read_odf<true>),
        document("fodp", &read_odf<true>),
        text_like("rtf", &read_text_like<TextKind::rtf>),
        text_like("txt", &read_text_like<TextKind::plain>),
        text_like("csv", &read_text_like<TextKind::plain>),
        text_like("tsv", &read_text_like<TextKind::plain>),
        text_like("md", &read_text_like<TextKind::plain>),
        text_like("log", &read_text_like<TextKind::plain>),
        text_like("html", &read_text_like<TextKind::html>),
        text_like("htm", &read_text_like<TextKind::html>),
        text_like("xml", &read_text_like<TextKind::xml>),
        document("png", &read_image),
        document("jpg", &read_image),
        document("jpeg", &read_image),
        document("tif", &read_image),
        document("tiff", &read_image),
        document("bmp", &read_image),
        document("gif", &read_image),
        document("webp", &read_image),
    };
    return table;
}

const FormatRow* find_format(std::string_view extension) {
    for (const FormatRow& row : format_table()) {
        if (row.extension == extension) return &row;
    }
    return nullptr;
}

bool is_supported_extension(std::string_view extension) {
    return find_format(extension) != nullptr;
}

bool is_supported_inner_extension(std::string_view extension) {
    const FormatRow* row = find_format(extension);
    return row != nullptr && row->inner;
}

bool reads_prefix_only(std::string_view extension) {
    const FormatRow* row = find_format(extension);
    return row != nullptr && row->prefix_only;
}

Holds files_held(std::string_view extension) {
    const FormatRow* row = find_format(extension);
    if (row == nullptr) return Holds::nothing;
    if (row->route == FormatRoute::Archive) return Holds::entries;
    if (row->route == FormatRoute::Mailbox || extension == "msg" || extension == "eml") {
        return Holds::attachments;
    }
    return Holds::nothing;
}

unsigned native_libraries(std::string_view extension) {
    const FormatRow* row = find_format(extension);
    if (row == nullptr) return kNoNativeLibraries;
    // A container's own reader; what its children need is opened as each
    // child is queued.
    if (row->route == FormatRoute::Archive) return kArchiveLibrary;
    if (row->route == FormatRoute::Mailbox) return row->libpff ? kMailboxLibrary : kMimeLibrary;
    // A .msg file's transport headers may carry the only date it has.
    if (extension == "msg") return kCompoundFileLibrary | kMimeLibrary;
    if (extension == "eml") return kMimeLibrary;
    if (row->legacy_office) return kCompoundFileLibrary;
    if (extension == "pdf") return kPdfLibrary;
    // Zipped documents; a password turns an OOXML package into a compound
    // file, which is told apart by opening it as one.
    for (std::string_view zipped : {"docx", "xlsx", "pptx", "odt", "ods", "odp"}) {
        if (extension == zipped) return kArchiveLibrary | kCompoundFileLibrary;
    }
    return kNoNativeLibraries;
}

std::string archive_format_name(const std::filesystem::path& archive) {
    const std::string name = ascii_lower(path_text(archive.filename()));
    const std::size_t dot = name.rfind('.');
    const FormatRow* row =
        dot == std::string::npos ? nullptr : find_format(std::string_view(name).substr(dot + 1));
    if (row == nullptr || row->route != FormatRoute::Archive) return "zip";
    if (row->single_file && std::string_view(name).substr(0, dot).ends_with(".tar")) {
        return fmt::format("tar_{}", row->archive_format);
    }
    return std::string(row->archive_format);
}

bool is_single_file_archive(std::string_view archive_format) {
    for (const FormatRow& row : format_table()) {
        if (row.single_file && row.archive_format == archive_format) return true;
    }
    return false;
}

std::string supported_extensions_text() {
    std::string text;
    for (const FormatRow& row : format_table()) {
        if (!text.empty()) text += ", ";
        text += '.';
        text += row.extension;
    }
    return text;
}

}  // namespace corvel
