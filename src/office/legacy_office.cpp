/*
 * Picks a reader for a binary Office compound file by the stream names it holds and returns that
 * reader's text, passing along notes about partial reads. For Word files, the piece table is tried
 * first. If that yields nothing, a byte scan of the Word and table streams takes over, and a note
 * records the fallback. Path-based callers are bounded by the file's size, which caps how large
 * any one stream may be read.
 */
#include "office/legacy_office.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "base/posix_file.h"
#include "base/unicode.h"
#include "office/doc_pieces.h"
#include "office/legacy_text.h"

namespace corvel::office {

// Same as the overload below, with the notes thrown away.
Result<std::string> extract_legacy_office_text(const std::filesystem::path& path) {
    std::vector<Note> ignored;
    return extract_legacy_office_text(path, ignored);
}

Result<std::string> extract_legacy_office_text(const std::filesystem::path& path,
                                               std::vector<Note>& notes) {
    // The readable file's size becomes the `max_stream` cap for every stream read below.
    auto size = probe_readable(path);
    if (!size) return size.failure_with_prefix("legacy office open error: ");
    auto file = CompoundFile::open(path);
    if (!file) return file.failure_with_prefix("legacy office cfb error: ");
    return extract_legacy_office_text(*file, static_cast<std::size_t>(*size), &notes);
}

Result<std::string> extract_legacy_office_text(const CompoundFile& file, std::size_t max_stream,
                                               std::vector<Note>* notes) {
    // Leading slashes are stripped from entry paths so that "/WordDocument" and "WordDocument"
    // match alike.
    std::unordered_set<std::string> streams;
    for (const CfbEntry& e : file.entries()) {
        if (!e.is_stream) continue;
        std::string_view name = e.path;
        while (name.starts_with('/')) name.remove_prefix(1);
        streams.emplace(name);
    }
    // Checks run in a fixed order: Word, then Excel, then PowerPoint. A file holding streams of
    // more than one kind is read only by the first reader that matches.
    if (streams.contains("WordDocument")) return extract_doc_text(file, max_stream, notes);
    if (streams.contains("Workbook") || streams.contains("Book")) {
        return extract_xls_text(file, max_stream);
    }
    if (streams.contains("PowerPoint Document")) return extract_ppt_text(file, max_stream, notes);
    return make_error("legacy office unsupported compound document layout");
}

namespace {

// The text of a Word file that has no usable piece table (Word 6/95, or a
// damaged FIB or table): text-looking runs of its streams, once each.
Result<std::string> scan_doc_text(const CompoundFile& file, std::size_t max_stream, Bytes word) {
    // Candidates keep their scan order: the WordDocument stream first, then 1Table, then 0Table.
    std::vector<std::string> candidates = scan_text_runs(word);
    for (const char* table : {"1Table", "0Table"}) {
        auto bytes = read_stream(file, table, max_stream);
        if (!bytes) continue;  // the table streams are optional
        auto more = scan_text_runs(*bytes);
        candidates.insert(candidates.end(), std::make_move_iterator(more.begin()),
                          std::make_move_iterator(more.end()));
    }

    std::unordered_set<std::string> seen;
    std::string out;
    for (const std::string& candidate : candidates) {
        // Duplicates are judged after normalizing, so runs differing only in spacing or line
        // breaks collapse. The first occurrence wins.
        std::string line = normalize_text(candidate);
        if (line.empty() || seen.contains(line)) continue;
        if (!out.empty()) out.push_back('\n');
        out.append(line);
        seen.insert(std::move(line));
    }
    if (is_blank(out)) return make_error("doc extraction produced no text");
    return out;
}

}  // namespace

Result<std::string> extract_doc_text(const CompoundFile& file, std::size_t max_stream,
                                     std::vector<Note>* notes) {
    auto word = read_stream(file, "WordDocument", max_stream);
    if (!word) return word.failure();

    const DocFib fib = read_doc_fib(*word);
    // Encryption is checked before any table stream is read, so an encrypted file never reaches
    // the scanner.
    if (fib.encrypted) return make_error(ErrorKind::encrypted, "doc encrypted: password required");
    if (fib.word97) {
        // The FIB's table flag says which of the two table streams holds the piece table.
        auto table = read_stream(file, fib.table1 ? "1Table" : "0Table", max_stream);
        if (table) {
            auto pieces = doc_piece_text(*word, *table);
            // A blank piece-table result counts as a failure and falls through to the scanner.
            // Notes are copied only when the piece text is used.
            if (pieces && !is_blank(pieces->text)) {
                if (notes) notes->insert(notes->end(), pieces->notes.begin(), pieces->notes.end());
                return std::move(pieces->text);
            }
        }
    }
    // Word 6/95 files and damaged ones: recover what looks like text.
    auto text = scan_doc_text(file, max_stream, *word);
    // The fallback note is added only when the scan found text.
    if (text && notes) notes->push_back(status_note(NoteKind::legacy_scan_fallback));
    return text;
}

}  // namespace corvel::office
