#include "parser/text_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/posix_file.h"
#include "base/xml_pull.h"
#include "mail/charset.h"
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

std::string decode_document_bytes(Bytes bytes, std::vector<Note>* notes) {
    SniffedText sniffed = sniff_and_decode(bytes);
    if (sniffed.guessed && notes != nullptr)
        notes->push_back(encoding_guessed_note(sniffed.encoding));
    return std::move(sniffed.text);
}

namespace {

// A text node that is not well-formed XML read as a browser reads text:
// undeclared entities (&eacute;, &nbsp;) decoded, a stray '&' kept as it
// stands. Line by line, so the node's lines stay lines.
void append_recovered(std::string_view raw, std::string& out) {
    bool first = true;
    while (true) {
        const std::size_t cut = raw.find('\n');
        const std::string line = html_to_text(raw.substr(0, cut));
        if (!first) out.push_back('\n');
        out.append(line);
        first = false;
        if (cut == std::string_view::npos) break;
        raw.remove_prefix(cut + 1);
    }
}

}  // namespace

std::string xml_document_text(std::string_view xml, std::string& error, std::size_t* recovered) {
    office::XmlPullReader reader(xml, office::XmlTextMode::trimmed, office::XmlRecovery::recover);
    std::string out;
    while (true) {
        const office::XmlEvent ev = reader.next();
        if (ev.kind == office::XmlEventKind::text) {
            if (!out.empty()) out.push_back('\n');
            if (ev.malformed) {
                append_recovered(ev.text, out);
                if (recovered != nullptr) ++*recovered;
            } else {
                out.append(ev.text);
            }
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
    std::string text = kind == TextKind::html ? decode_html_bytes(file->bytes, "", &doc.notes)
                                              : decode_document_bytes(file->bytes, &doc.notes);
    const std::uint64_t read = file->bytes.size();
    const bool cut = file->cut();
    file->bytes = {};  // the decoded copy is all that is needed from here
    switch (kind) {
        case TextKind::plain:
            drop_control_characters(text);
            doc.text = std::move(text);
            break;
        case TextKind::html:
            doc.text = html_to_text(text, &doc.notes);
            break;
        case TextKind::rtf:
            doc.text = rtf_document_text(text);
            break;
        case TextKind::xml: {
            std::string error;
            std::size_t recovered = 0;
            doc.text = xml_document_text(text, error, &recovered);
            if (recovered > 0) {
                doc.notes.push_back(corrupt_note(fmt::format(
                    "xml not well-formed: {} text node{} with an undeclared entity or a bare '&' "
                    "read as HTML",
                    recovered, recovered == 1 ? "" : "s")));
            }
            // A cut document always ends mid-element; that is the cut's
            // note, not a syntax error of the file.
            if (!error.empty() && !cut)
                doc.notes.push_back(corrupt_note(fmt::format("xml parse error: {}", error)));
            break;
        }
    }
    if (cut) {
        // A cut at the read limit: the report has always called it damage.
        doc.notes.push_back(
            corrupt_note(fmt::format("{} cut at {} of {} bytes", label, read, file->total)));
    }
    return doc;
}

}  // namespace corvel
