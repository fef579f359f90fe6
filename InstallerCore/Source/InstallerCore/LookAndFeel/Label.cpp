/*
 * Lays out a label from its Property values: an optional icon on the left, then text in the
 * remaining width. The text is drawn in one of three ways: fitted with fitText, a single
 * ellipsised line, or wrapped lines. drawFitted draws plain text when fitText leaves the font
 * unchanged on one line. Otherwise it arranges the glyphs itself and centres the block vertically.
 */
#include "Label.h"

#include "TextFit.h"

#include <algorithm>

namespace OnlineInstaller::Core::Laf::Label
{
namespace
{
// Pixels between the icon's right edge and the text.
constexpr int iconTextGap = 5;
}

void Base::drawLabel(juce::Graphics& g, juce::Label& label)
{
    const auto area = label.getLocalBounds();
    // The border is always zero, so inner equals the label's bounds.
    const auto border = getLabelBorderSize(label);
    const auto inner = border.subtractedFrom(area);

    auto textArea = inner;
    const auto& iconValue = icon.value;
    if (iconValue.drawable != nullptr)
    {
        // Centres the icon vertically: a 40 px label with a 16 px icon puts it at y 12.
        const int y = (inner.getHeight() - iconValue.height) / 2;
        iconValue.drawable->drawWithin(g,
                                       juce::Rectangle<float>(0.0f, static_cast<float>(y),
                                                              static_cast<float>(iconValue.width),
                                                              static_cast<float>(iconValue.height)),
                                       juce::RectanglePlacement::stretchToFit, 1.0f);
        // For a 200 px label and a 16 px icon, the text starts at x 21 and is 179 px wide. The
        // width never goes below zero.
        textArea = {inner.getX() + iconValue.width + iconTextGap, inner.getY(),
                    std::max(0, inner.getWidth() - iconValue.width - iconTextGap),
                    inner.getHeight()};
    }

    g.setColour(textColour.value.withMultipliedAlpha(label.isEnabled() ? 1.0f : 0.5f));
    g.setFont(getLabelFont(label));

    const auto text = label.getText(false);
    if (singleLine.value && shrinkToFit.value)
    {
        // The font is passed by value, so drawFitted can resize its copy without touching the
        // graphics context's font.
        drawFitted(g, text, textArea, label.getJustificationType(), getLabelFont(label));
    }
    else if (singleLine.value)
    {
        // The true argument ellipsises a line that is too long.
        g.drawText(text, textArea, label.getJustificationType(), true);
    }
    else
    {
        // The first baseline sits fontHeight below the label's top, whatever the
        // justification's vertical part says.
        const int baseline = static_cast<int>(fontHeight.value);
        // The text wraps at the text area's width. Only the horizontal part of the justification
        // has an effect here.
        g.drawMultiLineText(text, textArea.getX(), baseline, textArea.getWidth(),
                            label.getJustificationType(), 0.0f);
    }
}

void Base::drawFitted(juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area,
                      juce::Justification justification, juce::Font font)
{
    const auto fit = fitText(font, text, static_cast<float>(area.getWidth()),
                             static_cast<float>(area.getHeight()));
    // On this fast path nothing is shrunk, so the text draws as one line without ellipsis.
    if (fit.lines == 1 && fit.fontHeight == font.getHeight())
    {
        g.drawText(text, area, justification, false);
        return;
    }
    font.setHeight(fit.fontHeight);
    g.setFont(font);
    // The block of lines is centred in the area as one line would be.
    const float block = static_cast<float>(fit.lines) * fit.fontHeight;
    const float top =
        static_cast<float>(area.getY()) + (static_cast<float>(area.getHeight()) - block) / 2.0f;
    juce::GlyphArrangement arrangement;
    // addJustifiedText wants the first baseline, hence top plus ascent. Its vertical flags are
    // dropped because top already places the block.
    arrangement.addJustifiedText(font, text, static_cast<float>(area.getX()),
                                 top + font.getAscent(), static_cast<float>(area.getWidth()),
                                 justification.getOnlyHorizontalFlags(), 0.0f);
    arrangement.draw(g);
}

juce::Font Base::getLabelFont(juce::Label&)
{
    // Built the same way as the button font, from the context's table. The label's own font is not
    // used.
    juce::Font font(context.fonts.typefaces.at(fontName.value));
    font.setHeight(fontHeight.value);
    return font;
}

juce::BorderSize<int> Base::getLabelBorderSize(juce::Label&)
{
    return juce::BorderSize<int>(0);
}
} // namespace OnlineInstaller::Core::Laf::Label
