// The language of an item's text, so that search can route every item to
// the analyser of its language. Identification is CLD2's; this unit decides
// how much of the text it looks at and when its answer is too weak to give.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvel {

// Shown for text that is too short, of no known language, or mixed.
inline constexpr std::string_view kUndeterminedLanguage = "und";

struct LanguageGuess {
    // ISO 639-1 where the language has a two-letter code ("en", "zh"),
    // otherwise CLD2's three-letter code; "und" when undetermined.
    std::string code{kUndeterminedLanguage};
    // Share of the text's letters in that language, 0 to 1 in hundredths;
    // 0 for "und".
    double confidence = 0;
};

// The most text identification reads: very long texts are sampled at their
// start, middle and end, each part cut at a character boundary.
inline constexpr std::size_t kLanguageSampleBytes = 48 * 1024;

// Identifies the language of `text` (UTF-8; invalid bytes are read as
// U+FFFD). With `html`, tags, scripts and styles are skipped. Pure and
// thread safe.
LanguageGuess identify_language(std::string_view text, bool html = false);

}  // namespace corvel
