#pragma once

#include <InstallerCore/LookAndFeel/ColorPalette.h>
#include <InstallerCore/LookAndFeel/Context.h>
#include <InstallerCore/LookAndFeel/Fonts.h>
#include <InstallerCore/LookAndFeel/Property.h>

#include <juce_gui_basics/juce_gui_basics.h>

namespace OnlineInstaller::Core::Laf::Label
{
class Label;

// An optional picture left of the text; the drawable is not owned.
struct Icon
{
    juce::Drawable* drawable = nullptr;
    int width = 0;
    int height = 0;
};

// Draws a juce::Label in the kit's fonts and colours: optional icon at the left, then one
// ellipsised (or shrunk) line or wrapped lines. The label's own font and colour ids are not used.
class Base : public juce::LookAndFeel_V4
{
public:
    void drawLabel(juce::Graphics& g, juce::Label& label) override;
    juce::Font getLabelFont(juce::Label& label) override;
    juce::BorderSize<int> getLabelBorderSize(juce::Label& label) override;

    Context& context;
    Property<Fonts::Name, Label> fontName{nullptr, Fonts::Name::Regular};
    Property<float, Label> fontHeight{nullptr, 16.0f};
    Property<juce::Colour, Label> textColour{nullptr, ColorPalette::base_00};
    Property<bool, Label> singleLine{nullptr, true};
    Property<Icon, Label> icon{nullptr, Icon{}};
    // One line that would not fit is drawn smaller, a pixel at a time, and wrapped onto a
    // second line if need be, instead of being cut short.
    Property<bool, Label> shrinkToFit{nullptr, false};

protected:
    void drawFitted(juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area,
                    juce::Justification justification, juce::Font font);

    // Only as part of a Label, which binds the properties to itself.
    explicit Base(Context& context)
        : context(context)
    {
    }
};

// The look-and-feel a context makes for labels.
class Label : public Base
{
public:
    explicit Label(Context& context)
        : Base(context)
    {
        fontName.owner = this;
        fontHeight.owner = this;
        textColour.owner = this;
        singleLine.owner = this;
        icon.owner = this;
        shrinkToFit.owner = this;
    }
};
} // namespace OnlineInstaller::Core::Laf::Label
