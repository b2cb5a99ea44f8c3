#include "main/output_claims.h"

#include <fmt/format.h>

namespace corvel {

void OutputClaims::claim(WorkItem& item) {
    if (claimed_.insert(item.output_dir.native()).second) return;
    std::string base = item.output_dir.native();
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string suffix = item.extension.empty() ? std::string("dup") : item.extension;
    std::string candidate = fmt::format("{}_{}", base, suffix);
    for (std::uint64_t n = 2; !claimed_.insert(candidate).second; ++n) {
        candidate = fmt::format("{}_{}_{}", base, suffix, n);
    }
    item.output_dir = candidate;
}

}  // namespace corvel
