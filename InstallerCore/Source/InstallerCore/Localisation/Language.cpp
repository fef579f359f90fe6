/*
 * Maps locale names from the environment onto the compiled-in languages. languageOfLocale cuts a
 * name down to its lowercase language part and looks it up in English and then the translated
 * table. chooseLanguage decides which environment names are tried, in gettext's order, and falls
 * back to English.
 */
#include "Language.h"

#include <InstallerCore/Text.h>

namespace OnlineInstaller::Core
{
namespace
{
bool isPlainC(std::string_view locale)
{
    return locale == "C" || locale == "POSIX";
}

// An unset variable becomes an empty view, so unset and set-but-empty count alike.
std::string_view nonEmpty(const char* value)
{
    return value != nullptr ? std::string_view(value) : std::string_view();
}
} // namespace

const Language& english()
{
    static const Language language{"", "en", "English", '.', ""};
    return language;
}

const std::vector<Language>& translatedLanguages()
{
    static const std::vector<Language> languages{
        {"de", "de", "German", ',', ""},
        {"fr", "fr", "French", ',', ""},
        {"es", "es", "Spanish", ',', ""},
        {"it", "it", "Italian", ',', ""},
        {"pt_BR", "pt", "Brazilian Portuguese", ',', ""},
        {"pl", "pl", "Polish", ',', ""},
        {"ru", "ru", "Russian", ',', ""},
        {"ja", "ja", "Japanese", '.', "ja"},
        {"zh_CN", "zh", "Simplified Chinese", '.', "zh-cn"},
        {"ko", "ko", "Korean", '.', "ko"},
    };
    return languages;
}

const Language* languageOfLocale(std::string_view locale)
{
    if (isPlainC(locale))
        return nullptr;
    // language[_territory][.codeset][@modifier]; one translation serves every territory.
    const auto end = locale.find_first_of("_-.@");
    const auto language = Text::lowercase(std::string(locale.substr(0, end)));
    if (language.empty())
        return nullptr;
    if (language == english().language)
        return &english();
    for (const auto& candidate : translatedLanguages())
        if (candidate.language == language)
            return &candidate;
    return nullptr;
}

const Language& chooseLanguage(const EnvironmentReader& environment)
{
    std::string_view locale;
    // The first variable that is set and non-empty wins. Later ones are not read, even when the
    // winner names no translation.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    {
        locale = nonEmpty(environment(name));
        if (!locale.empty())
            break;
    }

    // With no variable set, the locale is empty rather than plain C, so LANGUAGE is still read.
    // Its entries are split at ':', and the first known language wins; empty entries, as in
    // "fr::de", give nullptr and are passed over.
    if (!isPlainC(locale))
    {
        auto list = nonEmpty(environment("LANGUAGE"));
        while (!list.empty())
        {
            const auto colon = list.find(':');
            const auto entry = list.substr(0, colon);
            list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
            if (const auto* language = languageOfLocale(entry))
                return *language;
        }
    }

    if (const auto* language = languageOfLocale(locale))
        return *language;
    return english();
}
} // namespace OnlineInstaller::Core
