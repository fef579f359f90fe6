/*
 * Draws the button from its Property values. The typeface comes from the context's Fonts table and
 * is looked up again on every call, so a changed fontName or fontHeight shows on the next paint.
 * JUCE calls drawButtonBackground and then drawButtonText.
 */
#include "Button.h"

#include <cmath>

namespace OnlineInstaller::Core::Laf::Button
{
juce::Font Base::font() const
{
    // at() throws if the context's table has no face for fontName.
    juce::Font result(context.fonts.typefaces.at(fontName.value));
    result.setHeight(fontHeight.value);
    return result;
}

int Base::idealWidth(const juce::String& text) const
{
    // Rounds the text width up, then pads both sides: 57.3 px of text gives 58 + 32 = 90.
    return static_cast<int>(std::ceil(font().getStringWidthFloat(text))) + 2 * horizontalPadding;
}

void Base::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                bool highlighted, bool down)
{
    namespace Palette = ColorPalette;
    // The ring is drawn inside the bounds, so nothing of it is clipped by the parent.
    const auto bounds = button.getLocalBounds().toFloat();
    // With a 2 px ring, the body sits 3 px inside each edge.
    const auto body = bounds.reduced(focusRingWidth + 1.0f);
    const bool enabled = button.isEnabled();

    juce::Colour fill, outline, ring = Palette::orange_60;
    if (primary.value)
    {
        // Pressed takes precedence over hovered. On a primary button, the black fill turns lighter
        // grey as it is hovered or pressed.
        fill = down ? Palette::base_40 : highlighted ? Palette::base_25 : Palette::base_00;
        outline = fill;
    }
    else
    {
        fill = down ? Palette::base_85 : highlighted ? Palette::base_95 : Palette::base_100;
        outline = Palette::base_60;
    }
    if (!enabled)
    {
        // Disabled buttons keep their colours at half opacity.
        fill = fill.withMultipliedAlpha(0.5f);
        outline = outline.withMultipliedAlpha(0.5f);
    }

    g.setColour(fill);
    g.fillRoundedRectangle(body, cornerRadius);
    g.setColour(outline);
    // The half-pixel inset keeps the 1 px stroke inside the filled body.
    g.drawRoundedRectangle(body.reduced(0.5f), cornerRadius, 1.0f);

    if (button.hasKeyboardFocus(false))
    {
        g.setColour(ring);
        // Inset by half the ring width, the stroke covers the outer 2 px. Adding 2 to the radius
        // keeps it concentric with the body's corners.
        g.drawRoundedRectangle(bounds.reduced(focusRingWidth / 2.0f), cornerRadius + 2.0f,
                               focusRingWidth);
    }
}

void Base::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    namespace Palette = ColorPalette;
    // The text takes the opposite of a primary button's fill, so it contrasts on either kind.
    const auto colour = primary.value ? Palette::base_100 : Palette::base_00;
    g.setColour(colour.withMultipliedAlpha(button.isEnabled() ? 1.0f : 0.5f));
    g.setFont(font());
    // The true argument ellipsises text that is too wide.
    g.drawText(button.getButtonText(), button.getLocalBounds(), juce::Justification::centred, true);
}

juce::Font Base::getTextButtonFont(juce::TextButton&, int)
{
    return font();
}
} // namespace OnlineInstaller::Core::Laf::Button
