#pragma once

#include <InstallerCore/LookAndFeel/ColorPalette.h>
#include <InstallerCore/LookAndFeel/Context.h>
#include <InstallerCore/LookAndFeel/Fonts.h>
#include <InstallerCore/LookAndFeel/Property.h>

#include <juce_gui_basics/juce_gui_basics.h>

namespace OnlineInstaller::Core::Laf::Button
{
class Button;

// Draws a juce::TextButton in the kit's fonts and colours: a filled black button for the
// action a window suggests (primary), an outlined white one otherwise. The keyboard focus
// shows as an accent-coloured ring, so it can be seen on either kind.
class Base : public juce::LookAndFeel_V4
{
public:
    void drawButtonBackground(juce::Graphics& g, juce::Button& button,
                              const juce::Colour& backgroundColour, bool highlighted,
                              bool down) override;
    void drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted,
                        bool down) override;
    juce::Font getTextButtonFont(juce::TextButton& button, int buttonHeight) override;

    // The width a button needs for its text at this look's font, padding included.
    int idealWidth(const juce::String& text) const;

    Context& context;
    Property<Fonts::Name, Button> fontName{nullptr, Fonts::Name::Medium};
    Property<float, Button> fontHeight{nullptr, 16.0f};
    Property<bool, Button> primary{nullptr, false};

    static constexpr int horizontalPadding = 16;
    static constexpr float cornerRadius = 4.0f;
    static constexpr float focusRingWidth = 2.0f;

protected:
    explicit Base(Context& context)
        : context(context)
    {
    }

private:
    juce::Font font() const;
};

// The look-and-feel a context makes for buttons.
class Button : public Base
{
public:
    explicit Button(Context& context)
        : Base(context)
    {
        fontName.owner = this;
        fontHeight.owner = this;
        primary.owner = this;
    }
};
} // namespace OnlineInstaller::Core::Laf::Button
