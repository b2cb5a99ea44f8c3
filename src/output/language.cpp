#include "output/language.h"

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include <cmath>

#include "base/encoding.h"

namespace corvel {

namespace {

// Below this many letters CLD2's guess is a coin toss between neighbours
// (a greeting, a signature, a file name).
constexpr int kMinLetterBytes = 24;
// A text whose main language holds less than this share of its letters is
// mixed: no one analyser fits it.
constexpr int kMinPercent = 60;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `text` cut back to a character boundary at or before `at`.
std::size_t boundary_before(std::string_view text, std::size_t at) {
    if (at >= text.size()) return text.size();
    while (at > 0 && is_continuation(text[at])) --at;
    return at;
}

std::string_view slice(std::string_view text, std::size_t from, std::size_t length) {
    const std::size_t begin = boundary_before(text, from);
    const std::size_t end = boundary_before(text, from + length);
    return text.substr(begin, end - begin);
}

// The whole text when it is short; else a third of the budget from its
// start, its middle and its end, so a long reply thread or report is judged
// by more than its opening lines.
std::string sample(std::string_view text) {
    std::string out;
    if (text.size() <= kLanguageSampleBytes) {
        out.assign(text);
    } else {
        const std::size_t part = kLanguageSampleBytes / 3;
        out.append(slice(text, 0, part));
        out.push_back('\n');
        out.append(slice(text, text.size() / 2 - part / 2, part));
        out.push_back('\n');
        out.append(slice(text, text.size() - part, part));
    }
    if (!is_valid_utf8(as_bytes(out))) out = decode_utf8_lossy(as_bytes(out));
    return out;
}

// CLD2's code as a two-letter code where ISO 639-1 has one. CLD2 keeps a
// few withdrawn codes and tags some languages with a script or region.
std::string iso_code(CLD2::Language language) {
    std::string code = CLD2::LanguageCode(language);
    if (const std::size_t dash = code.find('-'); dash != std::string::npos) code.resize(dash);
    if (code == "iw") return "he";
    if (code == "jw") return "jv";
    if (code == "in") return "id";
    if (code == "mo") return "ro";
    return code;
}

}  // namespace

LanguageGuess identify_language(std::string_view text, bool html) {
    LanguageGuess guess;
    const std::string sampled = sample(text);
    if (sampled.empty()) return guess;
    CLD2::Language top3[3];
    int percent3[3] = {0, 0, 0};
    double scores3[3] = {0, 0, 0};
    int letter_bytes = 0;
    bool reliable = false;
    int valid_prefix = 0;
    const CLD2::CLDHints hints{nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
    const CLD2::Language language = CLD2::ExtDetectLanguageSummaryCheckUTF8(
        sampled.data(), static_cast<int>(sampled.size()), !html, &hints, 0, top3, percent3, scores3,
        nullptr, &letter_bytes, &reliable, &valid_prefix);
    if (language == CLD2::UNKNOWN_LANGUAGE || language == CLD2::TG_UNKNOWN_LANGUAGE) return guess;
    if (letter_bytes < kMinLetterBytes || !reliable || percent3[0] < kMinPercent) return guess;
    std::string code = iso_code(language);
    // Extended results name a script, not a language ("xx-Qaai").
    if (code.size() < 2 || code.size() > 3 || code == "un" || code.starts_with("xx")) return guess;
    guess.code = std::move(code);
    guess.confidence = std::round(static_cast<double>(percent3[0])) / 100.0;
    return guess;
}

}  // namespace corvel
