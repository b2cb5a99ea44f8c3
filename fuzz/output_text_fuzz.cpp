// Arbitrary bytes through the text functions of the output side: JSON string
// escaping must always give valid JSON that decodes to the lossy UTF-8 form
// of the input; chunks must be trimmed, non-blank and in content order; a
// sanitised name must be a plain non-empty component: valid UTF-8 without
// separators or control characters.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/unicode.h"
#include "fuzz_support.h"
#include "output/chunking.h"
#include "output/item_document.h"
#include "output/json_text.h"

using corvel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string quoted;
    json::StringSink sink{quoted};
    json::write_string(sink, text);
    const auto parsed = nlohmann::json::parse(quoted, nullptr, false);
    check(!parsed.is_discarded() && parsed.is_string());
    check(parsed.get<std::string>() == decode_utf8_lossy(as_bytes(text)));

    for (const char* type : {"email", "document"}) {
        std::size_t from = 0;
        for (const auto& chunk : chunk_content(text, type)) {
            check(!chunk.empty() && trim_unicode(chunk) == chunk);
            if (std::string_view(type) == "document") {
                // Paragraph chunks are verbatim slices of the content.
                const std::size_t at = text.find(chunk, from);
                check(at != std::string_view::npos);
                from = at + chunk.size();
            }
        }
    }

    const std::string name = sanitize_path_component(text);
    check(!name.empty() && name.find_first_of("/\\") == std::string::npos);
    check(is_valid_utf8(as_bytes(name)));
    for (char c : name) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    return 0;
}
