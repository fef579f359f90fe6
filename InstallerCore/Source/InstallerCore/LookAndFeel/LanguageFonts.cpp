/*
 * Builds a Fonts table from installed faces for a language. For each of the four weights it asks
 * SystemFaces for a face, checks the face's glyph coverage of text, and opens it as a typeface.
 * Faces that share a file and index are checked and opened only once. The first failure abandons
 * the whole table, with its reason in whyNot.
 */
#include "LanguageFonts.h"

#include <map>
#include <utility>

namespace OnlineInstaller::Core::Laf
{
std::unique_ptr<Fonts> installedFontsFor(const Language& language, SystemFaces& faces,
                                         const juce::String& text, std::string& whyNot)
{
    // OpenType weights on the 100 to 900 scale that SystemFaces::find expects.
    const std::pair<Fonts::Name, int> weights[] = {
        {Fonts::Name::Light, 300},
        {Fonts::Name::Regular, 400},
        {Fonts::Name::Medium, 500},
        {Fonts::Name::SemiBold, 600},
    };
    // A font usually has fewer weights than four: names that get the same face share it.
    std::map<std::pair<std::string, int>, juce::Typeface::Ptr> opened;
    std::map<Fonts::Name, juce::Typeface::Ptr> table;
    for (const auto& [name, weight] : weights)
    {
        const auto face = faces.find(language.fontconfigLanguage, weight);
        if (!face)
        {
            whyNot = "no installed font covers " + std::string(language.fontconfigLanguage);
            return nullptr;
        }
        // operator[] inserts a null entry the first time a face is seen, so the check and the
        // opening below run once per distinct face.
        auto& typeface = opened[{face->path, face->index}];
        if (typeface == nullptr)
        {
            const auto missing = missingCharacters(*face, text);
            if (missing.isNotEmpty())
            {
                whyNot = face->path + " has no glyph for \"" + missing.toStdString() + "\"";
                return nullptr;
            }
            typeface = openSystemTypeface(*face);
            if (typeface == nullptr)
            {
                whyNot = face->path + " cannot be read";
                return nullptr;
            }
        }
        table.emplace(name, typeface);
    }
    // Reached only when all four names have a typeface.
    return std::make_unique<Fonts>(table);
}
} // namespace OnlineInstaller::Core::Laf
