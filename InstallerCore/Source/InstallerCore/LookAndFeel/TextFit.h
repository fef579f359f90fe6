#pragma once

#include <juce_graphics/juce_graphics.h>

namespace OnlineInstaller::Core::Laf
{
// The lines text breaks into when wrapped at width in this font, the way the kit draws
// wrapped text (juce::GlyphArrangement::addJustifiedText): at blanks, or between any two
// characters of a word, or a line of Japanese or Chinese, too long for a line.
int wrappedLineCount(const juce::Font& font, const juce::String& text, float width);

struct FittedText
{
    float fontHeight;
    int lines;
};

// The size text is drawn at so that nothing of it is cut: the font's own height if the text,
// wrapped at width, fits into boxHeight pixels there (lines times the height, plus the last
// line's descent), else the largest height a whole pixel smaller at a time that fits, down to
// minimumHeight. Text that does not fit even then gets the minimum height and all its lines.
FittedText fitText(const juce::Font& font, const juce::String& text, float width, float boxHeight,
                   float minimumHeight = 12.0f);
} // namespace OnlineInstaller::Core::Laf
