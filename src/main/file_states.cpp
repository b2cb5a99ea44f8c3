#include "main/file_states.h"

#include <algorithm>

#include "base/bounded_text.h"
#include "output/exceptions_report.h"

namespace corvel {

std::vector<std::string> incomplete_reasons(const ItemRecord& record) {
    // Mail notes count like any other: a part that could not be read, an
    // embedded message not saved, markup cut down. Notes that only tell
    // how something was read are no reasons (exception_reasons).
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

}  // namespace corvel
