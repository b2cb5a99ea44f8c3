// The OCR decision: whether recognition runs for a PDF or image, the
// run-wide cache of recognised texts, and the status words left in an
// item's notes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/note.h"

namespace corvel {

namespace ocr {
class ToolProbes;
}

// Recognised texts by the SHA-1 (lowercase hex) of the file's bytes, for the
// whole run, so identical files are recognised once whatever their names.
// Only grows. The lock is held for one lookup or insert, never while a tool
// runs. A failure while the lock is held makes the cache unusable: later
// lookups miss and later stores are skipped.
class OcrCache {
public:
    std::optional<std::string> lookup(const std::string& key);
    void store(const std::string& key, std::string text);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::string> texts_;
    bool unusable_ = false;
};

struct OcrSettings {
    bool enabled = false;
    std::string lang = "eng";
    std::uint64_t max_pages = 500;
    // Recognise only the PDF pages that have no text layer (see
    // pages_without_text); images are recognised as with `enabled` alone.
    bool only_missing = false;
};

// What the file holds: a PDF is rasterised page by page before recognition;
// an image goes to the recogniser as it is. The caller knows the format.
enum class OcrMedia { Pdf, Image };

// A reader's text with the status words and warnings collected on the way.
struct OcrText {
    std::string text;
    std::vector<Note> notes;
};

// A PDF's text layer, or the recognised text when OCR is on and finds any. A
// PDF that cannot be read keeps its error in the notes and still goes
// through OCR.
OcrText read_pdf_with_ocr(const std::filesystem::path& path, const OcrSettings& settings,
                          OcrCache* cache);

// An image's recognised text; "image_no_text" in the notes when there is none
// (always so with OCR off).
OcrText read_image_with_ocr(const std::filesystem::path& path, const OcrSettings& settings,
                            OcrCache* cache);
// A page counts as having no text layer when its text holds fewer than this
// many characters that are not white space: a stray page number or a lone
// mark of a scanner's software is not a text layer.
inline constexpr std::size_t kMinPageTextChars = 8;

// The 1-based numbers of the pages of `pdf_text` (page texts ended by form
// feeds, as the PDF reader gives them) that have no text layer. A text with
// no page at all gives nothing.
std::vector<std::uint32_t> pages_without_text(std::string_view pdf_text);

// Returns the item's text: `input_text` unless recognition ran and found
// text. Appends at most one of "ocr_unavailable", "ocr_cache_hit",
// "ocr_applied", "ocr_empty" to `notes`, or the tool's error message; never
// fails. `cache` may be null (no lookup, no store). Uses the process's tool
// probes unless given others.
std::string apply_ocr(const std::filesystem::path& path, OcrMedia media, std::string input_text,
                      const OcrSettings& settings, OcrCache* cache, std::vector<Note>& notes);
std::string apply_ocr(const std::filesystem::path& path, OcrMedia media, std::string input_text,
                      const OcrSettings& settings, OcrCache* cache, std::vector<Note>& notes,
                      ocr::ToolProbes& probes);

}  // namespace corvel
