#include "output/language.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace corvel {
namespace {

struct Sample {
    std::string language;
    std::string text;
};

std::vector<Sample> samples() {
    std::ifstream in(std::string(CORVEL_SOURCE_DIR) + "/tests/fixtures/languages/samples.tsv");
    std::vector<Sample> out;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
        out.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return out;
}

std::size_t characters(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Eighteen languages in five scripts, texts of 200 characters or more:
// at least 95 in 100 named right. Short texts may come out "und", never as
// another language more than rarely. The confusions are printed.
TEST(Language, NamesTextsOfEighteenLanguages) {
    const std::vector<Sample> all = samples();
    ASSERT_GE(all.size(), 60u);
    std::map<std::string, int> languages;
    int long_total = 0, long_right = 0, short_total = 0, short_right = 0, short_wrong = 0;
    for (const Sample& s : all) {
        ++languages[s.language];
        const LanguageGuess guess = identify_language(s.text);
        const bool is_long = characters(s.text) >= 200;
        (is_long ? long_total : short_total) += 1;
        if (guess.code == s.language) {
            (is_long ? long_right : short_right) += 1;
            EXPECT_GT(guess.confidence, 0.5) << s.text;
            EXPECT_LE(guess.confidence, 1.0);
        } else {
            if (!is_long && guess.code != kUndeterminedLanguage) ++short_wrong;
            std::cout << (is_long ? "long" : "short") << " " << s.language << " read as "
                      << guess.code << ": " << s.text.substr(0, 60) << "\n";
        }
    }
    std::cout << "long texts: " << long_right << "/" << long_total
              << " right; short texts: " << short_right << "/" << short_total << " right, "
              << short_wrong << " named wrongly\n";
    EXPECT_GE(languages.size(), 12u);
    ASSERT_GT(long_total, 0);
    EXPECT_GE(long_right * 100, long_total * 95);
    EXPECT_LE(short_wrong * 10, short_total);
}

TEST(Language, UndeterminedWhenTooShortEmptyOrNoLanguage) {
    for (const char* text : {"", "   \n", "OK", "Thanks!", "12345 67890 2024-01-01",
                             "--------------------------------------------------",
                             "a1b2c3 d4e5f6 0x7f 0xff 0x00 0x10 0x20 0x30 0x40"}) {
        const LanguageGuess guess = identify_language(text);
        EXPECT_EQ(guess.code, "und") << text;
        EXPECT_EQ(guess.confidence, 0.0) << text;
    }
}

// Half English, half German is no one language.
TEST(Language, MixedTextIsUndetermined) {
    const std::string english =
        "The quarterly results were better than expected: revenue grew by eight percent while "
        "operating costs stayed flat, and the board asked for a recovery plan.";
    const std::string german =
        "Die Quartalszahlen waren besser als erwartet: Der Umsatz stieg um acht Prozent, "
        "während die Betriebskosten unverändert blieben, und der Vorstand verlangt einen Plan.";
    EXPECT_EQ(identify_language(english + "\n\n" + german).code, "und");
    // Mostly English with a German line is English.
    const std::string more_english =
        "Please find attached the signed contract for the warehouse lease. The landlord asked "
        "us to return the second copy by Friday, and legal wants to review the indemnity clause "
        "before anyone countersigns it. Let me know if you need the earlier drafts as well.";
    EXPECT_EQ(identify_language(english + "\n\n" + more_english + "\n\nVielen Dank.").code, "en");
}

// Markup is skipped in HTML, and invalid bytes do not stop identification.
TEST(Language, HtmlAndDamagedText) {
    const std::string french =
        "Veuillez trouver ci-joint le contrat signé pour la location de l'entrepôt. Le "
        "propriétaire nous demande de renvoyer le second exemplaire avant vendredi.";
    const std::string html =
        "<html><head><style>body { font-family: Arial; color: black }</style>"
        "</head><body><p class=\"MsoNormal\">" +
        french + "</p></body></html>";
    EXPECT_EQ(identify_language(html, true).code, "fr");
    std::string damaged = french;
    damaged[20] = '\xff';
    damaged[50] = '\xc3';
    EXPECT_EQ(identify_language(damaged).code, "fr");
}

// A text far longer than the sample is judged by its start, middle and end:
// an English opening line does not make a Spanish report English, and the
// cost does not grow with the text.
TEST(Language, LongTextIsSampled) {
    std::string text = "Hello, forwarding the report below.\n\n";
    const std::string spanish =
        "Los resultados trimestrales fueron mejores de lo esperado: los ingresos crecieron un "
        "ocho por ciento mientras los costes operativos se mantuvieron estables. ";
    while (text.size() < 8 * kLanguageSampleBytes) text += spanish;
    const LanguageGuess guess = identify_language(text);
    EXPECT_EQ(guess.code, "es");
    EXPECT_GE(guess.confidence, 0.9);
    // Cut inside a character at every sample edge: still valid input.
    std::string greek;
    while (greek.size() < 4 * kLanguageSampleBytes)
        greek += "Τα τριμηνιαία αποτελέσματα ήταν καλύτερα από το αναμενόμενο. ";
    greek += "x";
    EXPECT_EQ(identify_language(greek).code, "el");
}

}  // namespace
}  // namespace corvel
