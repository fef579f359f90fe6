/*
 * Counts how many lines text takes when wrapped to a width, and shrinks a font's height one pixel
 * at a time until the wrapped text fits a box. fitText calls wrappedLineCount once for each height
 * it tries.
 */
#include "TextFit.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace OnlineInstaller::Core::Laf
{
int wrappedLineCount(const juce::Font& font, const juce::String& text, float width)
{
    juce::GlyphArrangement arrangement;
    arrangement.addJustifiedText(font, text, 0.0f, font.getHeight(), width,
                                 juce::Justification::left, 0.0f);
    // Glyphs on one line share a baseline, so the number of distinct rounded baselines is the
    // number of lines. Empty text has no glyphs, which is why the result is at least 1.
    std::set<int> baselines;
    for (int i = 0; i < arrangement.getNumGlyphs(); ++i)
        baselines.insert(juce::roundToInt(arrangement.getGlyph(i).getBaselineY()));
    return std::max(1, static_cast<int>(baselines.size()));
}

FittedText fitText(const juce::Font& font, const juce::String& text, float width, float boxHeight,
                   float minimumHeight)
{
    auto sized = font;
    for (float height = font.getHeight();; height -= 1.0f)
    {
        const float tried = std::max(height, minimumHeight);
        sized.setHeight(tried);
        const int lines = wrappedLineCount(sized, text, width);
        const float needed = static_cast<float>(lines) * tried + sized.getDescent();
        // The loop ends once tried reaches minimumHeight at the latest. When the minimum is at or
        // above the font's height, the first pass returns.
        if (std::ceil(needed) <= boxHeight || tried <= minimumHeight)
            return {tried, lines};
    }
}
} // namespace OnlineInstaller::Core::Laf
