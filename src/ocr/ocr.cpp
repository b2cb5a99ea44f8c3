/*
 * Decides whether text recognition replaces a PDF's or image's extracted text, and keeps a
 * run-wide cache of results keyed by file digest. The readers at the end pass the text layer (or
 * nothing, for images) to apply_ocr, which returns it untouched or swaps in recognised text. With
 * only_missing set and a non-blank PDF text, control goes to recognise_missing_pages, which
 * recognises only the pages pages_without_text reports and splices them back between form feeds. A
 * path that may start a tool checks the tesseract probe first, then hashes the file and tries the
 * cache before rendering or recognising.
 */
#include "ocr/ocr.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/digest.h"
#include "base/encoding.h"
#include "base/paths.h"
#include "base/posix_file.h"
#include "base/result.h"
#include "base/unicode.h"
#include "ocr/ocr_tools.h"
#include "ocr/pdf_text.h"

namespace corvel {

namespace fs = std::filesystem;

// Returns a copy made under the lock; any exception from the lookup or the copy marks the cache
// unusable instead of escaping, so a miss is the worst a caller sees.
std::optional<std::string> OcrCache::lookup(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (unusable_) return std::nullopt;
    try {
        auto it = texts_.find(key);
        if (it == texts_.end()) return std::nullopt;
        return it->second;
    } catch (...) {
        unusable_ = true;
        return std::nullopt;
    }
}

// insert_or_assign lets a later store under the same key replace the earlier text; an exception
// turns the cache off for the rest of the run rather than propagating.
void OcrCache::store(const std::string& key, std::string text) {
    std::lock_guard lock(mutex_);
    if (unusable_) return;
    try {
        texts_.insert_or_assign(key, std::move(text));
    } catch (...) {
        unusable_ = true;
    }
}

std::size_t OcrCache::size() const {
    std::lock_guard lock(mutex_);
    return texts_.size();
}

// Splits on form feeds and counts, per page, code points that are not Unicode white space,
// stopping once the count reaches kMinPageTextChars. A final form feed does not open an extra page
// because the loop ends when start reaches the end. Example: "12\f\fHello, world\f" gives pages
// "12" (2 visible), "" (0) and "Hello, world" (counted only to 8), so the result is {1, 2}.
std::vector<std::uint32_t> pages_without_text(std::string_view pdf_text) {
    std::vector<std::uint32_t> missing;
    std::uint32_t page = 0;
    std::size_t start = 0;
    while (start < pdf_text.size()) {
        std::size_t end = pdf_text.find('\f', start);
        if (end == std::string_view::npos) end = pdf_text.size();
        ++page;
        const std::string_view text = pdf_text.substr(start, end - start);
        std::size_t visible = 0;
        for (std::size_t pos = 0; pos < text.size() && visible < kMinPageTextChars;) {
            const char32_t cp = next_code_point(text, pos);
            if (!is_unicode_white_space(cp)) ++visible;
        }
        if (visible < kMinPageTextChars) missing.push_back(page);
        start = end + 1;
    }
    return missing;
}

namespace {

// The file's cache key; an unreadable file only skips the cache (the note
// says why), recognition still runs.
std::optional<std::string> cache_key(const fs::path& path, std::vector<Note>& notes) {
    auto digest = file_sha1(path);
    if (digest) return std::move(digest).value();
    notes.push_back(note_from(
        digest.failure_with_prefix(fmt::format("file hash read error {}: ", display_path(path)))));
    return std::nullopt;
}

// A missing key or a null cache means no lookup; only a real hit adds ocr_cache_hit, so a miss
// adds nothing and the caller goes on to recognise.
std::optional<std::string> cached_text(const std::optional<std::string>& key, OcrCache* cache,
                                       std::vector<Note>& notes) {
    if (!key || cache == nullptr) return std::nullopt;
    auto hit = cache->lookup(*key);
    if (hit) notes.push_back(status_note(NoteKind::ocr_cache_hit));
    return hit;
}

// `--ocr auto` on a PDF: the pages without a text layer are recognised and
// put in place of their (empty) text; every other page keeps the words of
// its text layer, which are better than anything recognised from pixels.
std::string recognise_missing_pages(const fs::path& path, std::string input_text,
                                    const OcrSettings& settings, OcrCache* cache,
                                    std::vector<Note>& notes, ocr::ToolProbes& probes) {
    std::vector<std::uint32_t> missing = pages_without_text(input_text);
    if (missing.empty()) return input_text;  // every page has text: no tool starts
    // missing is ascending, so the cut keeps the first max_pages pages that lack text, with a note
    // recording how many were wanted.
    if (missing.size() > settings.max_pages) {
        notes.push_back(corrupt_note(
            fmt::format("ocr stopped after {} of {} pages", settings.max_pages, missing.size())));
        missing.resize(static_cast<std::size_t>(settings.max_pages));
    }
    if (!probes.tesseract_available()) {
        notes.push_back(status_note(NoteKind::ocr_unavailable));
        return input_text;
    }
    const std::optional<std::string> key = cache_key(path, notes);
    // A hit is returned whole in place of input_text; nothing is spliced.
    if (auto hit = cached_text(key, cache, notes)) return std::move(*hit);
    auto recognised = ocr::ocr_pdf_pages(probes, path, settings.lang, missing);
    if (!recognised) {
        notes.push_back(note_from(recognised.failure()));
        return input_text;
    }
    // When every recognised page is empty the text layer is kept as it was and nothing is cached.
    if (std::all_of(recognised->begin(), recognised->end(),
                    [](const std::string& t) { return t.empty(); })) {
        notes.push_back(status_note(NoteKind::ocr_empty));
        return input_text;
    }
    // Rebuild the page texts with the recognised ones in their places.
    std::vector<std::string> pages;
    std::size_t start = 0;
    while (start < input_text.size()) {
        std::size_t end = input_text.find('\f', start);
        if (end == std::string::npos) end = input_text.size();
        pages.push_back(input_text.substr(start, end - start));
        start = end + 1;
    }
    for (std::size_t i = 0; i < missing.size(); ++i) {
        // missing[i] is 1-based, hence the - 1; an empty recognition leaves that page's original
        // text.
        if (!(*recognised)[i].empty()) pages[missing[i] - 1] = (*recognised)[i] + "\n";
    }
    std::string merged;
    // Every page, the last included, is followed by a form feed, so a text layer lacking its final
    // form feed gains one here.
    for (const std::string& page : pages) {
        merged += page;
        merged += '\f';
    }
    // The merged document is cached, not the recognised pages alone, which is why a hit can be
    // returned as it is.
    if (key && cache) cache->store(*key, merged);
    notes.push_back(status_note(NoteKind::ocr_applied));
    return merged;
}

}  // namespace

// Uses the process-wide probes, so each tool is probed at most once per run across all files.
std::string apply_ocr(const fs::path& path, OcrMedia media, std::string input_text,
                      const OcrSettings& settings, OcrCache* cache, std::vector<Note>& notes) {
    return apply_ocr(path, media, std::move(input_text), settings, cache, notes,
                     ocr::ToolProbes::process());
}

std::string apply_ocr(const fs::path& path, OcrMedia media, std::string input_text,
                      const OcrSettings& settings, OcrCache* cache, std::vector<Note>& notes,
                      ocr::ToolProbes& probes) {
    if (!settings.enabled) return input_text;
    // A PDF whose reader found no page at all (it could not be read) is
    // recognised whole, as with `on`.
    if (settings.only_missing && media == OcrMedia::Pdf && !is_blank(input_text)) {
        return recognise_missing_pages(path, std::move(input_text), settings, cache, notes, probes);
    }
    if (!probes.tesseract_available()) {
        notes.push_back(status_note(NoteKind::ocr_unavailable));
        return input_text;
    }

    const std::optional<std::string> key = cache_key(path, notes);
    if (auto hit = cached_text(key, cache, notes)) return std::move(*hit);

    // PDFs are rendered with the max_pages limit and may gain a truncation note; images go
    // straight to tesseract with no page limit.
    auto recognised = media == OcrMedia::Pdf
                          ? ocr::ocr_pdf(probes, path, settings.lang, settings.max_pages, &notes)
                          : ocr::ocr_image(path, settings.lang);
    if (!recognised) {
        notes.push_back(note_from(recognised.failure()));
        return input_text;
    }
    // Blank recognised text keeps input_text and is not cached, so the same file is recognised
    // again next time.
    if (is_blank(*recognised)) {
        notes.push_back(status_note(NoteKind::ocr_empty));
        return input_text;
    }
    if (key && cache) cache->store(*key, *recognised);
    notes.push_back(status_note(NoteKind::ocr_applied));
    return std::move(recognised).value();
}

// An extraction failure leaves input empty, so apply_ocr skips the per-page branch and, with OCR
// on, recognises the whole file.
OcrText read_pdf_with_ocr(const fs::path& path, const OcrSettings& settings, OcrCache* cache) {
    OcrText out;
    std::string input;
    if (auto text = extract_pdf_text(path)) {
        input = std::move(text).value();
    } else {
        out.notes.push_back(note_from(text.failure()));
    }
    out.text = apply_ocr(path, OcrMedia::Pdf, std::move(input), settings, cache, out.notes);
    return out;
}

// With OCR off or nothing recognised the result is blank, and image_without_text follows
// apply_ocr's own note.
OcrText read_image_with_ocr(const fs::path& path, const OcrSettings& settings, OcrCache* cache) {
    OcrText out;
    out.text = apply_ocr(path, OcrMedia::Image, "", settings, cache, out.notes);
    if (is_blank(out.text)) out.notes.push_back(status_note(NoteKind::image_without_text));
    return out;
}

}  // namespace corvel
