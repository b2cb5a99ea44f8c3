/*
 * Turns an archive entry's stored path into UTF-8 text. The entry's own UTF-8 name is used when
 * present; otherwise raw bytes that are already valid UTF-8 are kept as they stand, and any other
 * bytes are read as code page 437 through ICU. An absent or empty name yields no value.
 */
#include "pipeline/entry_names.h"

#include <unicode/ucnv.h>

#include <memory>
#include <vector>

#include "base/archive_library.h"
#include "base/encoding.h"

namespace corvel {

namespace {

struct ConverterDeleter {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

}  // namespace

std::string decode_cp437(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterDeleter> conv(ucnv_open("ibm-437", &status));
    // Without the ICU converter the name still comes out, decoded lossily as UTF-8 rather than
    // failing.
    if (U_FAILURE(status) || !conv) return decode_utf8_lossy(as_bytes(bytes));
    // Sized well beyond one UTF-16 unit per input byte, so the output never overflows.
    std::vector<UChar> wide(bytes.size() * 2 + 1);
    const std::int32_t n =
        ucnv_toUChars(conv.get(), wide.data(), static_cast<std::int32_t>(wide.size()), bytes.data(),
                      static_cast<std::int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) return decode_utf8_lossy(as_bytes(bytes));
    std::string out;
    for (std::int32_t i = 0; i < n; ++i) {
        // CP437 maps into the Basic Multilingual Plane only.
        append_utf8(out, static_cast<char32_t>(wide[static_cast<std::size_t>(i)]));
    }
    return out;
}

std::optional<std::string> entry_name_text(struct archive_entry* entry) {
    // Needs a UTF-8 locale for entries flagged UTF-8; the program sets one
    // at start-up.
    if (const char* utf8 = archive_entry_pathname_utf8(entry); utf8 != nullptr && *utf8 != '\0') {
        return std::string(utf8);
    }
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr || *raw == '\0') return std::nullopt;
    const std::string_view bytes(raw);
    // Checked before CP437 so a valid UTF-8 name is never reinterpreted byte by byte.
    if (is_valid_utf8(as_bytes(bytes))) return std::string(bytes);
    return decode_cp437(bytes);
}

}  // namespace corvel
