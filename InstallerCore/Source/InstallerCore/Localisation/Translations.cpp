/*
 * Finds the compiled-in translation for a language code, parses it into juce::LocalisedStrings,
 * and remembers which language is current. useLanguage stores the language's address in a
 * file-level pointer and installs the matching mappings. currentLanguage and withDecimalSeparator
 * read that pointer, and fall back to english() before any useLanguage call. textsToDraw parses
 * the same translation separately and does not touch the current mappings.
 */
#include "Translations.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string_view>

namespace InstallerCore::Resources::Translations
{
// Generated from resources/translations at build time.
namespace de
{
extern const char text[];
extern const std::size_t textSize;
} // namespace de
namespace fr
{
extern const char text[];
extern const std::size_t textSize;
} // namespace fr
namespace es
{
extern const char text[];
extern const std::size_t textSize;
} // namespace es
namespace it
{
extern const char text[];
extern const std::size_t textSize;
} // namespace it
namespace pt_BR
{
extern const char text[];
extern const std::size_t textSize;
} // namespace pt_BR
namespace pl
{
extern const char text[];
extern const std::size_t textSize;
} // namespace pl
namespace ru
{
extern const char text[];
extern const std::size_t textSize;
} // namespace ru
namespace ja
{
extern const char text[];
extern const std::size_t textSize;
} // namespace ja
namespace zh_CN
{
extern const char text[];
extern const std::size_t textSize;
} // namespace zh_CN
namespace ko
{
extern const char text[];
extern const std::size_t textSize;
} // namespace ko
} // namespace InstallerCore::Resources::Translations

namespace OnlineInstaller::Core
{
namespace
{
// Where one compiled-in translation starts and how many bytes it spans.
struct Embedded
{
    const char* text;
    std::size_t size; // with the terminating NUL
};

const std::map<std::string_view, Embedded>& embeddedFiles()
{
    namespace Files = InstallerCore::Resources::Translations;
    // Built once, on the first call. The string_view keys point at string literals, so they stay
    // valid for the whole run.
    static const std::map<std::string_view, Embedded> files{
        {"de", {Files::de::text, Files::de::textSize}},
        {"fr", {Files::fr::text, Files::fr::textSize}},
        {"es", {Files::es::text, Files::es::textSize}},
        {"it", {Files::it::text, Files::it::textSize}},
        {"pt_BR", {Files::pt_BR::text, Files::pt_BR::textSize}},
        {"pl", {Files::pl::text, Files::pl::textSize}},
        {"ru", {Files::ru::text, Files::ru::textSize}},
        {"ja", {Files::ja::text, Files::ja::textSize}},
        {"zh_CN", {Files::zh_CN::text, Files::zh_CN::textSize}},
        {"ko", {Files::ko::text, Files::ko::textSize}},
    };
    return files;
}

// Holds the caller's Language object by address, so that object must outlive every later
// currentLanguage call.
const Language* current = nullptr;
} // namespace

juce::String translationFile(const Language& language)
{
    const auto& files = embeddedFiles();
    const auto found = files.find(language.code);
    // English gets an empty file even if the table held an entry for its code, and so does an
    // unknown code.
    if (language.isEnglish() || found == files.end())
        return {};
    // The size counts the NUL, so one byte is dropped: a size of 1201 decodes 1200 bytes.
    return juce::String::fromUTF8(found->second.text, static_cast<int>(found->second.size - 1));
}

juce::String textsToDraw(const Language& language)
{
    // The false means keys are matched with case.
    const juce::LocalisedStrings strings(translationFile(language), false);
    const auto& mappings = strings.getMappings();
    // The digits and the separator always come first. An empty translation (English) yields just
    // these eleven characters.
    juce::String texts = juce::String("0123456789") + language.decimalSeparator;
    // Only the translated values are added, each on its own line; the keys are not.
    for (const auto& key : mappings.getAllKeys())
        texts << "\n" << mappings[key];
    return texts;
}

void useLanguage(const Language& language)
{
    current = &language;
    const auto file = translationFile(language);
    // JUCE takes ownership of the new mappings. Passing nullptr clears them, so juce::translate
    // hands back its text unchanged.
    juce::LocalisedStrings::setCurrentMappings(
        file.isEmpty() ? nullptr : new juce::LocalisedStrings(file, false));
}

const Language& currentLanguage()
{
    // Before the first useLanguage, English is reported.
    return current != nullptr ? *current : english();
}

juce::String withDecimalSeparator(const std::string& number)
{
    auto text = number;
    // Every '.' is replaced, not just the first: "1.5" with ',' gives "1,5".
    std::replace(text.begin(), text.end(), '.', currentLanguage().decimalSeparator);
    return juce::String(text);
}
} // namespace OnlineInstaller::Core
