#include "output/exceptions_report.h"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/bounded_text.h"
#include "base/encoding.h"
#include "base/item_record.h"

namespace corvel {

namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> exception_reasons(const std::vector<std::string>& notes) {
    std::vector<std::string> reasons;
    auto add = [&reasons](std::string reason) {
        if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) {
            reasons.push_back(std::move(reason));
        }
    };
    for (const std::string& note : notes) {
        // Facts about the item, not losses: how it was read, or that the
        // message itself is empty.
        if (note == "ocr_applied" || note == "ocr_cache_hit" || note == "image_no_text" ||
            note == "empty body and no attachments" || is_encoding_guessed_note(note))
            continue;
        if (note == "ocr_unavailable" || note == "ocr_empty" || note == "legacy scan fallback" ||
            is_limit_note(note) || is_unsupported_note(note)) {
            add(note);
        } else if (contains(note, "encrypted") || contains(note, "password")) {
            add("encrypted: password required");
        } else {
            add("corrupt: " + note);
        }
    }
    return reasons;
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
