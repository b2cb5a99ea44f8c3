#include "parser/text_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/posix_file.h"
#include "base/xml_pull.h"
#include "mail/html_text.h"
#include "mail/rtf_text.h"
#include "mail/text_decode.h"

namespace corvel {

namespace {

std::string_view label_for(TextKind kind) {
    switch (kind) {
        case TextKind::plain:
            return "text";
        case TextKind::html:
            return "html";
        case TextKind::xml:
            return "xml";
        case TextKind::rtf:
            return "rtf";
    }
    return "text";
}

// Length of `bytes` without an incomplete UTF-8 sequence at its end.
std::size_t complete_utf8_prefix(Bytes bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const std::uint8_t b = bytes[n - back];
        if ((b & 0xC0) != 0x80) {  // a lead byte (or ASCII)
            std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            return need > back ? n - back : n;
        }
    }
    return n;
}

struct DetectorDeleter {
    void operator()(UCharsetDetector* d) const { ucsdet_close(d); }
};
struct ConverterDeleter {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// The legacy code page ICU finds most likely, converted to UTF-8; empty
// when ICU gives no usable answer.
std::optional<std::string> decode_detected_legacy(Bytes bytes) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCharsetDetector, DetectorDeleter> detector(ucsdet_open(&status));
    if (U_FAILURE(status)) return std::nullopt;
    // The detector looks at a sample; a few kilobytes are plenty and keep a
    // large file from being scanned twice.
    const std::size_t sample = std::min<std::size_t>(bytes.size(), 64 * 1024);
    ucsdet_setText(detector.get(), reinterpret_cast<const char*>(bytes.data()),
                   static_cast<int32_t>(sample), &status);
    const UCharsetMatch* match = ucsdet_detect(detector.get(), &status);
    if (U_FAILURE(status) || match == nullptr) return std::nullopt;
    const int32_t confidence = ucsdet_getConfidence(match, &status);
    const char* name = ucsdet_getName(match, &status);
    if (U_FAILURE(status) || name == nullptr || confidence < 30) return std::nullopt;
    const std::string_view charset(name);
    // Unicode forms were already ruled out by the BOM and UTF-8 steps; a
    // guess of one now is a guess on binary noise.
    if (charset.starts_with("UTF") || charset == "ISO-8859-1") return std::nullopt;

    std::unique_ptr<UConverter, ConverterDeleter> converter(ucnv_open(name, &status));
    if (U_FAILURE(status)) return std::nullopt;
    std::unique_ptr<UConverter, ConverterDeleter> utf8(ucnv_open("UTF-8", &status));
    if (U_FAILURE(status)) return std::nullopt;
    std::string out(bytes.size() * 3 + 16, '\0');
    char* target = out.data();
    const char* source = reinterpret_cast<const char*>(bytes.data());
    ucnv_convertEx(utf8.get(), converter.get(), &target, out.data() + out.size(), &source,
                   source + bytes.size(), nullptr, nullptr, nullptr, nullptr, true, true, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(target - out.data()));
    return out;
}

// Control characters other than white space are no text anyone reads or
// searches, and each one costs six bytes in JSON ("\u0000"): a file of
// NUL bytes (a preallocated log, a sparse copy) would otherwise become an
// item six times its size. They are dropped in place.
void drop_control_characters(std::string& text) {
    auto is_dropped = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r';
    };
    text.erase(std::remove_if(text.begin(), text.end(), is_dropped), text.end());
}

}  // namespace

Result<TextFileBytes> read_text_file_bytes(const std::filesystem::path& path, std::uint64_t limit,
                                           std::string_view label) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return make_error(fmt::format("{} read error: {}", label, std::strerror(errno)));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        return make_error(fmt::format("{} read error: {}", label, std::strerror(errno)));
    }
    TextFileBytes out;
    out.total = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t want = std::min(out.total, limit);
    out.bytes.resize(static_cast<std::size_t>(want));
    std::size_t got = 0;
    while (got < out.bytes.size()) {
        ssize_t n = ::read(file.get(), out.bytes.data() + got, out.bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(fmt::format("{} read error: {}", label, std::strerror(errno)));
        }
        if (n == 0) break;  // the file shrank under us: what was read is the file
        got += static_cast<std::size_t>(n);
    }
    out.bytes.resize(got);
    if (got < want) out.total = got;
    return out;
}

std::string decode_document_bytes(Bytes bytes) {
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        return decode_utf8_lossy(bytes.subspan(3, complete_utf8_prefix(bytes.subspan(3))));
    }
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        return decode_with_bom_removal(TextEncoding::utf16le,
                                       bytes.first(bytes.size() & ~std::size_t{1}))
            .text;
    }
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
        return decode_with_bom_removal(TextEncoding::utf16be,
                                       bytes.first(bytes.size() & ~std::size_t{1}))
            .text;
    }
    const Bytes complete = bytes.first(complete_utf8_prefix(bytes));
    if (is_valid_utf8(complete)) return std::string(complete.begin(), complete.end());
    if (auto legacy = decode_detected_legacy(bytes)) return std::move(*legacy);
    return decode_windows1252(bytes);
}

std::string xml_document_text(std::string_view xml, std::string& error) {
    office::XmlPullReader reader(xml);
    std::string out;
    while (true) {
        const office::XmlEvent ev = reader.next();
        if (ev.kind == office::XmlEventKind::text) {
            if (!out.empty()) out.push_back('\n');
            out.append(ev.text);
        } else if (ev.kind == office::XmlEventKind::error) {
            error = reader.error();
            return out;
        } else if (ev.kind == office::XmlEventKind::eof) {
            return out;
        }
    }
}

Result<TextDocument> read_text_document(const std::filesystem::path& path, TextKind kind,
                                        std::uint64_t limit) {
    const std::string_view label = label_for(kind);
    auto file = read_text_file_bytes(path, limit, label);
    if (!file) return file.failure();
    TextDocument doc;
    std::string text = decode_document_bytes(file->bytes);
    const std::uint64_t read = file->bytes.size();
    const bool cut = file->cut();
    file->bytes = {};  // the decoded copy is all that is needed from here
    switch (kind) {
        case TextKind::plain:
            drop_control_characters(text);
            doc.text = std::move(text);
            break;
        case TextKind::html:
            doc.text = html_to_text(text);
            break;
        case TextKind::rtf:
            doc.text = rtf_document_text(text);
            break;
        case TextKind::xml: {
            std::string error;
            doc.text = xml_document_text(text, error);
            // A cut document always ends mid-element; that is the cut's
            // note, not a syntax error of the file.
            if (!error.empty() && !cut)
                doc.notes.push_back(fmt::format("xml parse error: {}", error));
            break;
        }
    }
    if (cut) {
        doc.notes.push_back(fmt::format("{} cut at {} of {} bytes", label, read, file->total));
    }
    return doc;
}

}  // namespace corvel
