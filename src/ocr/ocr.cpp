#include "ocr/ocr.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ocr/ocr_tools.h"
#include "pipeline/digest.h"
#include "pipeline/paths.h"
#include "pipeline/result.h"
#include "pipeline/unicode.h"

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

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// SHA-1 of the whole file, read in blocks (never held in memory at once).
Result<std::string> file_sha1(const fs::path& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file) return make_error(std::strerror(errno));
    Sha1 sha;
    std::array<std::uint8_t, 65536> buffer{};
    while (true) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (n > 0) sha.update(std::span<const std::uint8_t>(buffer.data(), n));
        if (n < buffer.size()) {
            if (std::ferror(file.get())) return make_error(std::strerror(errno ? errno : EIO));
            break;
        }
    }
    return sha.hex_digest();
}

}  // namespace

std::string apply_ocr(const fs::path& path, std::string input_text, const OcrSettings& settings,
                      OcrCache* cache, std::vector<std::string>& notes) {
    return apply_ocr(path, std::move(input_text), settings, cache, notes,
                     ocr::ToolProbes::process());
}

std::string apply_ocr(const fs::path& path, std::string input_text, const OcrSettings& settings,
                      OcrCache* cache, std::vector<std::string>& notes, ocr::ToolProbes& probes) {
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

    auto recognised = lower_extension(path) == "pdf" ? ocr::ocr_pdf(probes, path, settings.lang)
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

}  // namespace corvel
