#include "output/output_order.h"

#include <nlohmann/json.hpp>

#include "output/line_sort.h"

namespace corvel {

namespace {

using Json = nlohmann::json;

std::string text_of(const Json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Each path component a field of its own, then a mark below every field,
// so that a path sorts before the paths that continue it.
void append_path(std::string& key, std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        append_key_field(key, path.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    key.append("\0\0", 2);
}

Json parse_line(std::string_view line) {
    return Json::parse(line, nullptr, /*allow_exceptions=*/false);
}

}  // namespace

std::string manifest_order_key(std::string_view line) {
    const Json record = parse_line(line);
    if (!record.is_object()) return {};
    std::string key;
    append_path(key, text_of(record, "source_path"));
    // Items follow the line of the work they were read from.
    const bool item = text_of(record, "kind") == "item";
    append_key_field(key, text_of(record, item ? "parent_id" : "id"));
    key.push_back(item ? '1' : '0');
    return key;
}

std::string exceptions_order_key(std::string_view line) {
    const Json report = parse_line(line);
    if (!report.is_object()) return {};
    std::string key;
    append_path(key, text_of(report, "source_path"));
    append_key_field(key, text_of(report, "id"));
    return key;
}

std::string chunk_order_key(std::string_view line) {
    const Json chunk = parse_line(line);
    if (!chunk.is_object()) return {};
    std::string key;
    auto metadata = chunk.find("metadata");
    append_path(key, metadata != chunk.end() && metadata->is_object()
                         ? text_of(*metadata, "source_file")
                         : std::string());
    append_key_field(key, text_of(chunk, "document_id"));
    return key;
}

}  // namespace corvel
