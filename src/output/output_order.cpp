#include "output/output_order.h"

#include "output/json_fields.h"
#include "output/line_sort.h"

namespace corvel {

namespace {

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

}  // namespace

std::string manifest_order_key(std::string_view line) {
    thread_local JsonFields fields{"source_path", "kind", "id", "parent_id"};
    if (!fields.read(line)) return {};
    std::string key;
    append_path(key, fields[0]);
    // Items follow the line of the work they were read from.
    const bool item = fields[1] == "item";
    append_key_field(key, fields[item ? 3 : 2]);
    key.push_back(item ? '1' : '0');
    return key;
}

std::string exceptions_order_key(std::string_view line) {
    thread_local JsonFields fields{"source_path", "id"};
    if (!fields.read(line)) return {};
    std::string key;
    append_path(key, fields[0]);
    append_key_field(key, fields[1]);
    return key;
}

std::string chunk_order_key(std::string_view line) {
    thread_local JsonFields fields{"metadata.source_file", "document_id"};
    if (!fields.read(line)) return {};
    std::string key;
    append_path(key, fields[0]);
    append_key_field(key, fields[1]);
    return key;
}

}  // namespace corvel
