/*
 * Tests the SVG drawable cache: getDrawableFromSvg turns a template, an optional colour and a
 * target size into a drawable stored under a key, and later calls with that key return the same
 * pointer. The colour's red, green and blue hex digits fill every %1$s placeholder and are also
 * appended to the key. A positive width and height set the bounds of a newly made drawable. Text
 * that does not parse gives null and leaves the cache as it was.
 */
#include "UiKitRender.h"

#include <InstallerCore/Drawables.h>

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using OnlineInstaller::Core::Drawables;

// A 10 by 10 square filled with the requested colour.
constexpr const char* square = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"
 viewBox="0 0 10 10"><rect x="0" y="0" width="10" height="10" fill="#%1$s"/></svg>)";

// Stretches the drawable over a 20 by 20 image and reads the middle pixel, so the sample is far
// from any anti-aliased edge and does not depend on the drawable's own bounds.
juce::Colour centreColour(juce::Drawable& drawable)
{
    const auto image = UiKitTest::render(
        20, 20,
        [&](juce::Graphics& g) {
            drawable.drawWithin(g, {0, 0, 20, 20}, juce::RectanglePlacement::stretchToFit, 1.0f);
        });
    return image.getPixelAt(10, 10);
}

TEST(Drawables, LogoIsMadeOnceAtItsSize)
{
    Drawables drawables;
    auto* logo = drawables.halviumOstrelLogo();
    ASSERT_NE(logo, nullptr);
    // A second call returns the cached pointer rather than building the logo again.
    EXPECT_EQ(drawables.halviumOstrelLogo(), logo);
    EXPECT_EQ(logo->getBounds(), juce::Rectangle<int>(0, 0, 188, 32));
    ASSERT_EQ(drawables.cache.size(), 1u);
    // The cache key is the accessor's own name, with no colour suffix.
    EXPECT_EQ(drawables.cache.begin()->first, "halviumOstrelLogo");

    // Something is drawn, black, and it stays inside the artwork.
    const auto image = UiKitTest::render(188, 32, [&](juce::Graphics& g) { logo->draw(g, 1.0f); });
    const auto ink = UiKitTest::inkBounds(image);
    EXPECT_LE(ink.getX(), 1);
    EXPECT_GE(ink.getRight(), 185);
    // Keeping only pixels with some channel above 40 must leave nothing, so every drawn pixel is
    // near black.
    EXPECT_EQ(UiKitTest::inkBounds(image, 64,
                                   [](juce::Colour c) {
                                       return c.getRed() > 40 || c.getGreen() > 40 ||
                                              c.getBlue() > 40;
                                   }),
              juce::Rectangle<int>());
}

TEST(Drawables, ColourIsWrittenIntoTheTemplateAndKeysTheCache)
{
    Drawables drawables;
    const juce::Colour orange(0xFFFF8F4C);
    const juce::Colour halfOrange(0x80FF8F4C);

    auto* plain = drawables.getDrawableFromSvg("square", square, 10, 10, nullptr);
    auto* coloured = drawables.getDrawableFromSvg("square", square, 10, 10, &orange);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(coloured, nullptr);
    EXPECT_NE(plain, coloured);
    EXPECT_EQ(drawables.cache.count("square"), 1u);
    // The coloured entry's key is the base key followed by six hex RGB digits: 0xFFFF8F4C gives
    // squareFF8F4C.
    EXPECT_EQ(drawables.cache.count("squareFF8F4C"), 1u);

    // Only red, green and blue name the entry.
    EXPECT_EQ(drawables.getDrawableFromSvg("square", square, 10, 10, &halfOrange), coloured);
    EXPECT_EQ(drawables.cache.size(), 2u);

    EXPECT_EQ(centreColour(*coloured), orange);
    // The plain drawable is a separate parse and does not take the orange fill.
    EXPECT_NE(centreColour(*plain), orange);
}

TEST(Drawables, EveryPlaceholderGetsTheWholeColour)
{
    // Three placeholders: the buffer must grow by two characters for each.
    constexpr const char* stripes =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="30" height="10"
 viewBox="0 0 30 10"><rect x="0" y="0" width="10" height="10" fill="#%1$s"/><rect x="10" y="0"
 width="10" height="10" fill="#%1$s"/><rect x="20" y="0" width="10" height="10" fill="#%1$s"/></svg>)";
    Drawables drawables;
    const juce::Colour blue(0xFF1060F0);
    auto* drawable = drawables.getDrawableFromSvg("stripes", stripes, 30, 10, &blue);
    ASSERT_NE(drawable, nullptr);
    const auto image =
        UiKitTest::render(30, 10, [&](juce::Graphics& g) { drawable->draw(g, 1.0f); });
    for (int x : {5, 15, 25})
        EXPECT_EQ(image.getPixelAt(x, 5), blue) << "x " << x;
}

TEST(Drawables, SizeIsAppliedOnlyToANewDrawableWithAPositiveSize)
{
    const auto parserBounds = [](const char* svg)
    {
        // With the placeholder removed the template is valid SVG, so this is the bounds the parser
        // alone assigns, which a drawable keeps when no usable size is passed.
        const auto xml = juce::XmlDocument::parse(juce::String(svg).replace("%1$s", ""));
        return juce::Drawable::createFromSVG(*xml)->getBounds();
    };
    Drawables drawables;

    auto* first = drawables.getDrawableFromSvg("sized", square, 40, 30, nullptr);
    ASSERT_NE(first, nullptr);
    // A later call with another size returns the cached drawable unchanged, because size applies
    // only when the drawable is first made.
    EXPECT_EQ(drawables.getDrawableFromSvg("sized", square, 5, 5, nullptr), first);
    EXPECT_EQ(first->getBounds(), juce::Rectangle<int>(0, 0, 40, 30));

    // A zero width or a negative height means no size is applied at all, not even the other,
    // positive dimension.
    auto* zeroWidth = drawables.getDrawableFromSvg("zeroWidth", square, 0, 30, nullptr);
    auto* negativeHeight = drawables.getDrawableFromSvg("negativeHeight", square, 40, -1, nullptr);
    ASSERT_NE(zeroWidth, nullptr);
    ASSERT_NE(negativeHeight, nullptr);
    EXPECT_EQ(zeroWidth->getBounds(), parserBounds(square));
    EXPECT_EQ(negativeHeight->getBounds(), parserBounds(square));
}

class DrawablesRejecting : public ::testing::TestWithParam<const char*>
{
};

TEST_P(DrawablesRejecting, TextWithoutADrawable)
{
    Drawables drawables;
    ASSERT_NE(drawables.getDrawableFromSvg("kept", square, 10, 10, nullptr), nullptr);

    // Each bad text yields null, and the earlier good entry stays the only one cached.
    EXPECT_EQ(drawables.getDrawableFromSvg("bad", GetParam(), 10, 10, nullptr), nullptr);
    EXPECT_EQ(drawables.cache.size(), 1u);
    EXPECT_EQ(drawables.cache.count("bad"), 0u);

    // Nothing was remembered for the key: good text under it is made later.
    EXPECT_NE(drawables.getDrawableFromSvg("bad", square, 10, 10, nullptr), nullptr);
}

// Empty text, text that is not XML, unbalanced tags and a well-formed document that is not SVG
// must all fail.
INSTANTIATE_TEST_SUITE_P(Texts, DrawablesRejecting,
                         ::testing::Values("", "not xml at all", "<svg><rect></svg>",
                                           "<html><body/></html>",
                                           // Conversions other than the colour stay as text.
                                           "%s%d%n<svg"));
} // namespace
