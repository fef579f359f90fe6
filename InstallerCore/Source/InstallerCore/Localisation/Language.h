#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace OnlineInstaller::Core
{
// A language the window can speak. English is the program's own text; every other
// language has a translation file compiled in.
struct Language
{
    // The translation's name, as in its file under resources/translations: "de", "pt_BR".
    // Empty for English.
    std::string_view code;
    // The ISO 639 language the locale names ("pt" for both pt_BR and pt_PT).
    std::string_view language;
    // For the log, which stays in English.
    std::string_view englishName;
    char decimalSeparator;
    // The language as fontconfig names it, when the embedded faces lack its script and an
    // installed font has to draw it; empty otherwise.
    std::string_view fontconfigLanguage;

    bool isEnglish() const { return code.empty(); }
    bool needsSystemFont() const { return !fontconfigLanguage.empty(); }
};

const Language& english();
// Every translated language, English not included.
const std::vector<Language>& translatedLanguages();

// The language a locale name ("pt_PT.UTF-8", "de_DE@euro", "ja") asks for: English for
// "en" and its variants; nullptr for C, POSIX, an empty name or a language without a
// translation.
const Language* languageOfLocale(std::string_view locale);

// The window's language from the environment, in gettext's order: the LANGUAGE list, then
// the first of LC_ALL, LC_MESSAGES and LANG that is set. As in gettext, a locale of plain C
// or POSIX means English whatever LANGUAGE lists. Anything unknown gives English.
using EnvironmentReader = std::function<const char*(const char* name)>;
const Language& chooseLanguage(const EnvironmentReader& environment);
} // namespace OnlineInstaller::Core
