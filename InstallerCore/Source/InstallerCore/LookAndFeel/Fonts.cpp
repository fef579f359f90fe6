#include "Fonts.h"

#include <InstallerCore/Resources.h>

namespace OnlineInstaller::Core::Laf
{
namespace
{
struct Face
{
    Fonts::Name name;
    const unsigned char* data;
    std::size_t size;
};
} // namespace

Fonts::Fonts()
{
    namespace Embedded = InstallerCore::Resources::Fonts;
    const Face faces[] = {
        {Name::Light, Embedded::Inter_Light_300_ttf::bytes,
         Embedded::Inter_Light_300_ttf::bytesSize},
        {Name::Regular, Embedded::Inter_Regular_400_ttf::bytes,
         Embedded::Inter_Regular_400_ttf::bytesSize},
        {Name::Medium, Embedded::Inter_Medium_500_ttf::bytes,
         Embedded::Inter_Medium_500_ttf::bytesSize},
        {Name::SemiBold, Embedded::Inter_SemiBold_600_ttf::bytes,
         Embedded::Inter_SemiBold_600_ttf::bytesSize},
    };
    for (const auto& face : faces)
    {
        // The typeface keeps its own copy of the bytes.
        auto typeface = juce::Typeface::createSystemTypefaceFor(face.data, face.size);
        // A face the platform cannot read would leave labels without a typeface; fall back
        // to the default sans-serif so that every name still draws.
        if (typeface == nullptr)
            typeface =
                juce::Font(juce::Font::getDefaultSansSerifFontName(), 16.0f, juce::Font::plain)
                    .getTypefacePtr();
        typefaces.emplace(face.name, typeface);
    }
}

Fonts::Fonts(const std::map<Name, juce::Typeface::Ptr>& faces)
{
    for (const auto& [name, typeface] : faces)
        typefaces.emplace(name, typeface);
}
} // namespace OnlineInstaller::Core::Laf
