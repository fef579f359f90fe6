// The window's language at start-up: the translation and the faces it is drawn with, and
// English, said once in the log, when no installed font can draw the language.

#include "TestSupport.h"

#include <FontSetup.h>

#include <InstallerCore/Localisation/Language.h>
#include <InstallerCore/Localisation/Translations.h>
#include <InstallerCore/LookAndFeel/SystemFaces.h>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>
#include <string>

namespace
{
using OnlineInstaller::Core::english;
using OnlineInstaller::Core::Language;
using Name = OnlineInstaller::Core::Laf::Fonts::Name;

// Looks up a translated language by its code and falls back to `english()` for an unknown code. It
// returns a reference into the same objects that `currentLanguage()` reports, so the tests can
// compare addresses.
const Language& language(const std::string& code)
{
    for (const auto& candidate : OnlineInstaller::Core::translatedLanguages())
        if (candidate.code == code)
            return candidate;
    return english();
}

// A system font lookup that never finds a face for any family or size. It forces the path where no
// installed font can draw the requested language.
class NoInstalledFonts : public OnlineInstaller::Core::Laf::SystemFaces
{
public:
    std::optional<OnlineInstaller::Core::Laf::FaceFile> find(std::string_view, int) override
    {
        return std::nullopt;
    }
};

class WindowLanguage : public ::testing::Test
{
protected:
    // Language selection is global, so each test puts English back for whatever runs next.
    void TearDown() override { OnlineInstaller::Core::useLanguage(english()); }

    // Each record is formatted as its level in brackets followed by the message, which is the
    // shape of the strings that `count()` looks for below.
    TestSupport::LogCapture records{"[%l] %v", "Bootstrapper"};
};

TEST_F(WindowLanguage, EmbeddedFacesDrawTheLatinAndCyrillicLanguages)
{
    // Russian needs no installed font, because the embedded Inter faces cover Cyrillic.
    const auto fonts = OnlineInstaller::makeFonts(language("ru"));
    ASSERT_NE(fonts, nullptr);
    EXPECT_EQ(&OnlineInstaller::Core::currentLanguage(), &language("ru"));
    EXPECT_EQ(fonts->typefaces.at(Name::Medium)->getName(), "Inter");
    // A translated string that differs from its English key shows the Russian catalogue is in use.
    EXPECT_NE(juce::translate("Try again"), "Try again");
    // The chosen language is logged at debug level exactly once.
    EXPECT_EQ(records.count("[debug] window language: Russian"), 1) << records.text();
}

TEST_F(WindowLanguage, AnInstalledFontDrawsJapanese)
{
    const auto fonts = OnlineInstaller::makeFonts(language("ja"));
    ASSERT_NE(fonts, nullptr);
    ASSERT_EQ(&OnlineInstaller::Core::currentLanguage(), &language("ja"))
        << records.text() << " (scripts/setup.sh installs fonts-noto-cjk)";
    const auto face = fonts->typefaces.at(Name::Medium);
    // The Medium face for Japanese comes from an installed font, not from the embedded Inter.
    EXPECT_NE(face->getName(), "Inter");
    // A plain font with no face set resolves to the Regular face of the table, so the default look
    // and feel has been switched over too.
    EXPECT_EQ(
        juce::LookAndFeel::getDefaultLookAndFeel().getTypefaceForFont(juce::Font(16.0f))->getName(),
        fonts->typefaces.at(Name::Regular)->getName());

    // Drawn at the embedded faces' size: a line of ideographs is about as tall as Latin
    // capitals at the same font height, and nothing is an empty box.
    juce::Font font(face);
    font.setHeight(16.0f);
    juce::GlyphArrangement kanji;
    kanji.addLineOfText(font, juce::String::fromUTF8("\u5931\u6557"), 0.0f, 0.0f);
    juce::Path outline;
    kanji.createPath(outline);
    const auto bounds = outline.getBounds();
    // At height 16 the outline of the two ideographs must be between 10 and 15 units tall. An
    // empty or missing glyph would give no height at all.
    EXPECT_GT(bounds.getHeight(), 10.0f);
    EXPECT_LT(bounds.getHeight(), 15.0f);
    EXPECT_GT(bounds.getY(), -13.0f) << "above the line's ascent";
}

TEST_F(WindowLanguage, WithoutAFontForTheLanguageTheWindowStaysInEnglish)
{
    NoInstalledFonts none;
    // Passing the empty lookup in place of the real system one means no font is found for the
    // language.
    const auto fonts = OnlineInstaller::makeFonts(language("zh_CN"), &none);
    ASSERT_NE(fonts, nullptr);
    // Without a face for the language, the window falls back to English rather than showing empty
    // boxes.
    EXPECT_EQ(&OnlineInstaller::Core::currentLanguage(), &english());
    EXPECT_EQ(juce::translate("Try again"), "Try again");
    EXPECT_EQ(fonts->typefaces.at(Name::Medium)->getName(), "Inter");
    // The reason is logged once at info level, naming both the language and its code.
    EXPECT_EQ(records.count("[info] the window stays in English instead of Simplified Chinese: "
                            "no installed font covers zh-cn"),
              1)
        << records.text();
    EXPECT_EQ(records.count("[debug] window language: English"), 1) << records.text();
}
} // namespace
