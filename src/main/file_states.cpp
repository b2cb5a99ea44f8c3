#include "main/file_states.h"

#include "base/paths.h"
#include "output/exceptions_report.h"

namespace corvel {

std::vector<std::string> incomplete_reasons(const ItemRecord& record) {
    if (record.item_type != "document") return {};
    return exception_reasons(record.notes);
}

std::string_view records_state(const std::vector<ItemRecord>& records) {
    for (const ItemRecord& record : records) {
        if (!incomplete_reasons(record).empty()) return kStatePartial;
    }
    return kStateParsed;
}

std::string shown_path(const WorkItem& item) {
    const std::string_view origin = item.origin;
    const std::size_t root = std::min(item.origin_root, origin.size());
    return std::string(origin.substr(0, root)) + item.source;
}

HierarchyRecord work_item_record(const WorkItem& item, std::string_view state) {
    HierarchyRecord r;
    r.id = item.id;
    r.root_id = item.root_id;
    r.parent_id = item.container_parent_id;
    r.kind = "source_" + item.extension;
    const std::size_t slash = item.source.rfind('/');
    r.name = slash == std::string::npos ? item.source : item.source.substr(slash + 1);
    r.source_path = item.source;
    r.relationship_type = item.relationship_type;
    r.depth = static_cast<std::uint32_t>(item.depth());
    r.status = std::string(state);
    return r;
}

}  // namespace corvel
