#include "ocr/ocr.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ocr/ocr_tools.h"
#include "ocr/pdf_text.h"
#include "base/posix_file.h"
#include "base/paths.h"
#include "base/result.h"
#include "base/unicode.h"

namespace corvel {

namespace fs = std::filesystem;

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

std::string apply_ocr(const fs::path& path, OcrMedia media, std::string input_text,
                      const OcrSettings& settings, OcrCache* cache,
                      std::vector<std::string>& notes) {
    return apply_ocr(path, media, std::move(input_text), settings, cache, notes,
                     ocr::ToolProbes::process());
}

std::string apply_ocr(const fs::path& path, OcrMedia media, std::string input_text,
                      const OcrSettings& settings, OcrCache* cache, std::vector<std::string>& notes,
                      ocr::ToolProbes& probes) {
    if (!settings.enabled) return input_text;
    if (!probes.tesseract_available()) {
        notes.emplace_back("ocr_unavailable");
        return input_text;
    }

    std::optional<std::string> key;
    if (auto digest = file_sha1(path)) {
        key = std::move(digest).value();
    } else {
        // Recognition still runs; only the cache is skipped for this file.
        notes.push_back(
            fmt::format("file hash read error {}: {}", display_path(path), digest.error()));
    }
    if (key && cache) {
        if (auto hit = cache->lookup(*key)) {
            notes.emplace_back("ocr_cache_hit");
            return std::move(*hit);
        }
    }

    auto recognised = media == OcrMedia::Pdf ? ocr::ocr_pdf(probes, path, settings.lang)
                                             : ocr::ocr_image(path, settings.lang);
    if (!recognised) {
        notes.push_back(recognised.error());
        return input_text;
    }
    if (is_blank(*recognised)) {
        notes.emplace_back("ocr_empty");
        return input_text;
    }
    if (key && cache) cache->store(*key, *recognised);
    notes.emplace_back("ocr_applied");
    return std::move(recognised).value();
}

OcrText read_pdf_with_ocr(const fs::path& path, const OcrSettings& settings, OcrCache* cache) {
    OcrText out;
    std::string input;
    if (auto text = extract_pdf_text(path)) {
        input = std::move(text).value();
    } else {
        out.notes.push_back(text.error());
    }
    out.text = apply_ocr(path, OcrMedia::Pdf, std::move(input), settings, cache, out.notes);
    return out;
}

OcrText read_image_with_ocr(const fs::path& path, const OcrSettings& settings, OcrCache* cache) {
    OcrText out;
    out.text = apply_ocr(path, OcrMedia::Image, "", settings, cache, out.notes);
    if (is_blank(out.text)) out.notes.emplace_back("image_no_text");
    return out;
}

}  // namespace corvel
