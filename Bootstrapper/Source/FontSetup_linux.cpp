#include "FontSetup.h"

#include <InstallerCore/Localisation/Translations.h>
#include <InstallerCore/LookAndFeel/LanguageFonts.h>

#include <juce_gui_basics/juce_gui_basics.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

namespace OnlineInstaller
{
namespace
{
// The framework indexes every font file on the machine the first time it makes any
// typeface (about 50 ms here, before the window can open), although this program draws
// only its embedded faces. Its font-path setting is pointed at no folder while the table
// is made, and given back afterwards so that the installer we start sees the user's value.
class NoSystemFontScan
{
public:
    NoSystemFontScan()
    {
        if (std::getenv(variable) == nullptr)
        {
            ::setenv(variable, "/dev/null", 1);
            changed = true;
        }
    }
    ~NoSystemFontScan()
    {
        if (changed)
            ::unsetenv(variable);
    }
    NoSystemFontScan(const NoSystemFontScan&) = delete;
    NoSystemFontScan& operator=(const NoSystemFontScan&) = delete;

private:
    static constexpr const char* variable = "JUCE_FONT_PATH";
    bool changed = false;
};
} // namespace

std::unique_ptr<Core::Laf::Fonts> makeFonts(const Core::Language& wanted,
                                            Core::Laf::SystemFaces* installed)
{
    const Core::Language* language = &wanted;
    std::unique_ptr<Core::Laf::Fonts> fonts;
    if (wanted.needsSystemFont())
    {
        std::unique_ptr<Core::Laf::SystemFaces> machine;
        if (installed == nullptr)
        {
            machine = Core::Laf::makeSystemFaces();
            installed = machine.get();
        }
        std::string whyNot;
        fonts = Core::Laf::installedFontsFor(wanted, *installed, Core::textsToDraw(wanted), whyNot);
        // English rather than empty boxes.
        if (fonts == nullptr)
        {
            spdlog::info("the window stays in English instead of {}: {}", wanted.englishName,
                         whyNot);
            language = &Core::english();
        }
    }
    if (fonts == nullptr)
    {
        NoSystemFontScan noScan;
        fonts = std::make_unique<Core::Laf::Fonts>();
    }
    Core::useLanguage(*language);
    spdlog::debug("window language: {}", language->englishName);
    juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypeface(
        fonts->typefaces.at(Core::Laf::Fonts::Name::Regular));
    return fonts;
}
} // namespace OnlineInstaller
