#include "output/exceptions_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

namespace corvel {

namespace {

// The report's words for one note; nothing for a fact.
std::optional<std::string> note_reason(const Note& note) {
    switch (note.kind) {
        // How the item was read, or that the message itself is empty.
        case NoteKind::ocr_applied:
        case NoteKind::ocr_cache_hit:
        case NoteKind::image_without_text:
        case NoteKind::empty_message:
        case NoteKind::encoding_guessed:
            return std::nullopt;
        case NoteKind::ocr_unavailable:
        case NoteKind::ocr_empty:
        case NoteKind::legacy_scan_fallback:
            return note.text;
        case NoteKind::loss:
            break;
    }
    switch (note.loss) {
        case ErrorKind::encrypted:
            return std::string(kPasswordRequired);
        case ErrorKind::limit:
        case ErrorKind::unsupported:
            return note.text;  // their texts begin with their kind's word
        default:
            // A part of a readable item lost in any other way is damage to
            // the user: what they can do about it is the same.
            return "corrupt: " + note.text;
    }
}

}  // namespace

std::vector<std::string> exception_reasons(const std::vector<Note>& notes) {
    std::vector<std::string> reasons;
    for (const Note& note : notes) {
        std::optional<std::string> reason = note_reason(note);
        if (reason && std::find(reasons.begin(), reasons.end(), *reason) == reasons.end()) {
            reasons.push_back(std::move(*reason));
        }
    }
    return reasons;
}

std::string failure_reason(const Error& error) {
    if (error.kind == ErrorKind::encrypted) return std::string(kPasswordRequired);
    return fmt::format("{}: {}", error_kind_name(error.kind), error.message);
}

namespace {

// An item may be listed once for its text and once for the index.
std::string listing_key(std::string_view id, std::string_view kind) {
    std::string key(id);
    key += '\n';
    key += kind;
    return key;
}

}  // namespace

Result<ExceptionsReport> ExceptionsReport::reopen(const std::filesystem::path& path,
                                                  std::optional<std::uint64_t> keep) {
    auto writer = BufferedWriter::reopen(path, keep.value_or(UINT64_MAX));
    if (!writer) return writer.failure();
    ExceptionsReport report(std::move(writer).value());
    // Lines of trees that were still open when the earlier run recorded its
    // sizes come again when those trees are redone; each id is listed once.
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        const auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (parsed.is_object() && parsed.contains("id") && parsed["id"].is_string()) {
            const auto kind = parsed.find("kind");
            report.listed_.insert(listing_key(
                parsed["id"].get<std::string>(),
                kind != parsed.end() && kind->is_string() ? kind->get<std::string>() : ""));
        }
    }
    return report;
}

Result<ExceptionsReport> ExceptionsReport::create(const std::filesystem::path& path) {
    auto writer = BufferedWriter::create(path);
    if (!writer) return writer.failure();
    return ExceptionsReport(std::move(writer).value());
}

Status ExceptionsReport::write(std::string_view id, std::string_view source_path,
                               std::string_view kind, const std::vector<std::string>& reasons) {
    if (reasons.empty() || listed_.count(listing_key(id, kind)) != 0) return {};
    nlohmann::ordered_json line;
    line["id"] = id;
    line["source_path"] = source_path;
    line["kind"] = kind;
    line["reasons"] = reasons;
    // Paths and reader errors may hold bytes that are not UTF-8; they are
    // replaced rather than failing the line.
    std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text.push_back('\n');
    if (auto st = writer_.write(text); !st) {
        return st.failure_with_prefix("exceptions report write error: ");
    }
    return {};
}

}  // namespace corvel
