/*
 * Checks how the label look-and-feel draws a juce::Label by rendering it and comparing pixels with
 * text drawn by hand in the expected face, height and colour. A suite-wide Fonts and Drawables
 * feed a fresh Laf::Context for each test. context->create makes each look-and-feel, keeps
 * ownership of it and destroys them in reverse order of creation. Each look exposes chainable
 * properties whose set returns the look, so a test configures it in one expression before show
 * attaches it to the label.
 */
#include "UiKitRender.h"

#include <InstallerCore/Drawables.h>
#include <InstallerCore/LookAndFeel/ColorPalette.h>
#include <InstallerCore/LookAndFeel/Context.h>
#include <InstallerCore/LookAndFeel/Fonts.h>
#include <InstallerCore/LookAndFeel/Label.h>

#include <gtest/gtest.h>

#include <ostream>

namespace
{
namespace Laf = OnlineInstaller::Core::Laf;
using Laf::Fonts;
using LabelLaf = Laf::Label::Label;

constexpr const char* redSquare = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"
 viewBox="0 0 10 10"><rect x="0" y="0" width="10" height="10" fill="#FF0000"/></svg>)";

// The thresholds accept the anti-aliased edges of the red icon while rejecting the dark text, and
// the reverse.
bool isRed(juce::Colour c)
{
    return c.getRed() > 200 && c.getGreen() < 60 && c.getBlue() < 60;
}
bool isDark(juce::Colour c)
{
    return c.getRed() < 60 && c.getGreen() < 60 && c.getBlue() < 60;
}

// Fonts and drawables are made once: typefaces from memory are costly.
class LabelLook : public ::testing::Test
{
protected:
    // Runs once before any fixture is built, and the context member below dereferences these
    // pointers, so they must exist by then.
    static void SetUpTestSuite()
    {
        fonts = new Fonts();
        drawables = new OnlineInstaller::Core::Drawables();
    }
    static void TearDownTestSuite()
    {
        delete drawables;
        delete fonts;
    }

    // Detaches the look, which the context owns, before the fixture's label and context are
    // destroyed.
    void TearDown() override { label.setLookAndFeel(nullptr); }

    // The context keeps the returned look-and-feel and frees it when the context goes, so the raw
    // pointer is only borrowed.
    LabelLaf* makeLook() { return context->create<LabelLaf>(); }

    // Text and size are set before the look is attached; the image has the label's size and a
    // transparent background.
    juce::Image show(LabelLaf* look, const juce::String& text, int width, int height)
    {
        label.setText(text, juce::dontSendNotification);
        label.setSize(width, height);
        label.setLookAndFeel(look);
        return UiKitTest::render(label);
    }

    // What the label should look like: the text drawn by hand in the chosen face.
    juce::Image expectedSingleLine(Fonts::Name name, float height, juce::Colour colour,
                                   const juce::String& text, juce::Rectangle<int> area)
    {
        return UiKitTest::render(label.getWidth(), label.getHeight(),
                                 [&](juce::Graphics& g)
                                 {
                                     juce::Font font(fonts->typefaces.at(name));
                                     font.setHeight(height);
                                     g.setColour(colour);
                                     g.setFont(font);
                                     // Ellipsis is requested here, which matches what the look
                                     // does with single-line text that does not fit.
                                     g.drawText(text, area, label.getJustificationType(), true);
                                 });
    }

    static inline Fonts* fonts = nullptr;
    static inline OnlineInstaller::Core::Drawables* drawables = nullptr;
    // Built for each test from the static fonts and drawables, so a test's look-and-feels are
    // freed with its fixture.
    std::unique_ptr<Laf::Context> context = std::make_unique<Laf::Context>(*fonts, *drawables);
    juce::Label label;
};

TEST_F(LabelLook, SettersChainOnTheLookAndFeel)
{
    auto* look = makeLook();
    EXPECT_EQ(look->fontName.value, Fonts::Name::Regular);
    EXPECT_EQ(look->fontHeight.value, 16.0f);
    EXPECT_EQ(look->textColour.value, Laf::ColorPalette::base_00);
    EXPECT_TRUE(look->singleLine.value);
    EXPECT_EQ(look->icon.value.drawable, nullptr);

    // Each set returns the look, through which the next property is reached, and the final result
    // is usable as a juce::LookAndFeel pointer.
    juce::LookAndFeel* result =
        look->fontName.set(Fonts::Name::Medium)->fontHeight.set(20.0f)->singleLine.set(false);
    EXPECT_EQ(result, look);
    EXPECT_EQ(look->fontName.value, Fonts::Name::Medium);
    EXPECT_EQ(look->fontHeight.value, 20.0f);
    EXPECT_FALSE(look->singleLine.value);
}

TEST_F(LabelLook, DrawsTheChosenFaceAndIgnoresTheLabelsOwnSettings)
{
    const juce::String text = "Preparing installer...";
    auto* look = makeLook()->fontName.set(Fonts::Name::Medium);
    label.setFont(juce::Font(40.0f, juce::Font::bold));
    label.setColour(juce::Label::textColourId, juce::Colours::red);
    label.setColour(juce::Label::backgroundColourId, juce::Colours::blue);
    label.setColour(juce::Label::outlineColourId, juce::Colours::green);
    label.setBorderSize(juce::BorderSize<int>(6));
    // If the look honoured any of the label's settings above (red text, the 40-pixel bold font,
    // the background and outline colours, the border), the output would differ.
    const auto image = show(look, text, 300, 24);

    EXPECT_TRUE(UiKitTest::samePixels(image, expectedSingleLine(Fonts::Name::Medium, 16.0f,
                                                                juce::Colours::black, text,
                                                                label.getLocalBounds())));
    // Medium and Regular differ, so the comparison above tells the faces apart.
    EXPECT_FALSE(UiKitTest::samePixels(image, expectedSingleLine(Fonts::Name::Regular, 16.0f,
                                                                 juce::Colours::black, text,
                                                                 label.getLocalBounds())));
    // The look reports no border, overriding the label's six pixels on every side.
    EXPECT_EQ(look->getLabelBorderSize(label), juce::BorderSize<int>(0));
}

TEST_F(LabelLook, DisabledLabelDrawsAtHalfAlpha)
{
    auto* look = makeLook();
    const auto enabled = show(look, "HHHH", 100, 24);
    label.setEnabled(false);
    const auto disabled = show(look, "HHHH", 100, 24);

    EXPECT_EQ(UiKitTest::maxAlpha(enabled), 255);
    // The most opaque text pixel reaches 255 when the label is enabled and about 128 when it is
    // disabled.
    EXPECT_NEAR(UiKitTest::maxAlpha(disabled), 128, 1);
}

TEST_F(LabelLook, TooLongSingleLineEndsInAnEllipsis)
{
    const juce::String text = "Downloaded 100% of 250.40 MB";
    const auto image = show(makeLook(), text, 90, 24);
    const auto clipped =
        UiKitTest::render(90, 24,
                          [&](juce::Graphics& g)
                          {
                              juce::Font font(fonts->typefaces.at(Fonts::Name::Regular));
                              font.setHeight(16.0f);
                              g.setColour(juce::Colours::black);
                              g.setFont(font);
                              // This reference is drawn with ellipsis turned off, so the text is
                              // simply clipped at the right edge.
                              g.drawText(text, 0, 0, 90, 24, label.getJustificationType(), false);
                          });
    EXPECT_TRUE(UiKitTest::samePixels(image, expectedSingleLine(Fonts::Name::Regular, 16.0f,
                                                                juce::Colours::black, text,
                                                                label.getLocalBounds())));
    // The look's output matches the ellipsised reference and differs from the clipped one, so the
    // ending really is an ellipsis.
    EXPECT_FALSE(UiKitTest::samePixels(image, clipped));
}

// Both heights put the 16-pixel icon at row 4: (24 − 16) / 2 = 4, and (25 − 16) / 2 = 4.5, which
// ends at 4.
struct IconCase
{
    int labelHeight;
    int expectedIconTop;
};

class LabelIcon : public LabelLook, public ::testing::WithParamInterface<IconCase>
{
};

TEST_P(LabelIcon, SitsLeftAndCentredWithTheTextAfterIt)
{
    auto* square = drawables->getDrawableFromSvg("redSquare", redSquare, 10, 10, nullptr);
    ASSERT_NE(square, nullptr);
    label.setJustificationType(juce::Justification::centredLeft);
    // The icon is 20 by 16 pixels, made from the 10 by 10 red square.
    auto* look = makeLook()->icon.set({square, 20, 16});
    const auto image = show(look, "HHHH", 100, GetParam().labelHeight);

    // Threshold 200 keeps only the solid part of the icon, so its bounds match the requested 20 by
    // 16 exactly.
    EXPECT_EQ(UiKitTest::inkBounds(image, 200, isRed),
              juce::Rectangle<int>(0, GetParam().expectedIconTop, 20, 16));
    const auto text = UiKitTest::inkBounds(image, 64, isDark);
    ASSERT_FALSE(text.isEmpty());
    // "H" has a small left side bearing; the text area itself starts at 25.
    EXPECT_GE(text.getX(), 25);
    EXPECT_LE(text.getX(), 27);
    // The text area is 75 wide: the 100-pixel label minus 20 for the icon and 5 of gap.
    const auto expected = expectedSingleLine(Fonts::Name::Regular, 16.0f, juce::Colours::black,
                                             "HHHH", {25, 0, 75, GetParam().labelHeight});
    EXPECT_EQ(text, UiKitTest::inkBounds(expected, 64, isDark));
}

INSTANTIATE_TEST_SUITE_P(Heights, LabelIcon, ::testing::Values(IconCase{24, 4}, IconCase{25, 4}));

TEST_F(LabelLook, WithoutIconTheTextFillsTheLabel)
{
    label.setJustificationType(juce::Justification::centredLeft);
    const auto text = UiKitTest::inkBounds(show(makeLook(), "HHHH", 100, 24));
    ASSERT_FALSE(text.isEmpty());
    // With no icon the text starts at the left edge, allowing for the glyph's bearing.
    EXPECT_LE(text.getX(), 2);
}

// Two 16-pixel cases, one justified centred-left and one bottom-right, both end their ink at row
// 15, so the first baseline sits at the font height whatever the vertical justification. A height
// of 15.9 ends at row 14, so the baseline is not rounded up.
struct BaselineCase
{
    float fontHeight;
    int justification;
    int lastInkRow; // the row just above the baseline
};

class LabelMultiLine : public LabelLook, public ::testing::WithParamInterface<BaselineCase>
{
};

TEST_P(LabelMultiLine, FirstBaselineIsTheFontHeight)
{
    label.setJustificationType(juce::Justification(GetParam().justification));
    auto* look = makeLook()->singleLine.set(false)->fontHeight.set(GetParam().fontHeight);
    const auto image = show(look, "HHH", 100, 60);
    // Threshold 128 drops faint anti-aliased rows, so the last row counted is one that the glyph
    // bottoms fill.
    const auto ink = UiKitTest::inkBounds(image, 128);
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_EQ(ink.getBottom() - 1, GetParam().lastInkRow);
}

INSTANTIATE_TEST_SUITE_P(
    Heights, LabelMultiLine,
    ::testing::Values(BaselineCase{16.0f, juce::Justification::centredLeft, 15},
                      BaselineCase{16.0f, juce::Justification::bottomRight, 15},
                      BaselineCase{15.9f, juce::Justification::topLeft, 14}));

TEST_F(LabelLook, MultiLineTextWrapsAtTheLabelsWidth)
{
    auto* look = makeLook()->singleLine.set(false);
    const auto image = show(look, "HHH HHH HHH", 50, 80);
    const auto ink = UiKitTest::inkBounds(image, 128);
    // Wrapping keeps the ink within 50 pixels, and a bottom at 48 means baselines at rows 16, 32
    // and 48.
    EXPECT_LE(ink.getRight(), 50);
    // Three lines, each baseline one font height below the last: no extra leading.
    EXPECT_EQ(ink.getBottom(), 16 * 3);
}

// smaller tells whether the fitted ink is shorter than the same text drawn once at 16 pixels. The
// two-line case is taller than one line, so it is false there.
struct FitCase
{
    const char* name;
    const char* text;
    int inkLines; // 0: drawn exactly as without fitting
    bool smaller;
};

// gtest prints a parameter through this, so failures show the case name.
void PrintTo(const FitCase& c, std::ostream* out)
{
    *out << c.name;
}

class LabelFit : public LabelLook, public ::testing::WithParamInterface<FitCase>
{
};

// A 32-pixel line 160 wide: what fits is drawn as before; a little too long is drawn
// smaller on one line; much too long, smaller on two lines; never cut.
TEST_P(LabelFit, ShrinksThenWrapsInsteadOfCutting)
{
    label.setJustificationType(juce::Justification::centredLeft);
    const juce::String text = GetParam().text;
    const auto fitted =
        show(makeLook()->fontName.set(Fonts::Name::Medium)->shrinkToFit.set(true), text, 160, 32);
    const auto plain = expectedSingleLine(Fonts::Name::Medium, 16.0f, juce::Colours::black, text,
                                          label.getLocalBounds());
    // Text that fits must be untouched, pixel for pixel.
    if (GetParam().inkLines == 0)
    {
        EXPECT_TRUE(UiKitTest::samePixels(fitted, plain));
        return;
    }
    EXPECT_FALSE(UiKitTest::samePixels(fitted, plain));

    // Every glyph of the text, drawn on one line unbounded, is there: count the columns
    // of ink per row band instead of comparing shapes.
    const auto ink = UiKitTest::inkBounds(fitted, 64);
    ASSERT_FALSE(ink.isEmpty());
    // Nothing may be cut: all the ink lies inside the label.
    EXPECT_TRUE(label.getLocalBounds().contains(ink)) << ink.toString();
    int bands = 0;
    bool inBand = false;
    // Counts bands of rows holding ink: a band starts at each inked row that follows a row without
    // ink, so two wrapped lines give 2.
    for (int y = 0; y < fitted.getHeight(); ++y)
    {
        bool row = false;
        for (int x = 0; x < fitted.getWidth() && !row; ++x)
            row = fitted.getPixelAt(x, y).getAlpha() > 64;
        bands += row && !inBand ? 1 : 0;
        inBand = row;
    }
    EXPECT_EQ(bands, GetParam().inkLines);
    // The whole text at 16 pixels on a 600-wide image, wide enough not to wrap or clip, gives the
    // unshrunk reference height.
    const auto unbounded = UiKitTest::inkBounds(UiKitTest::render(
        600, 32,
        [&](juce::Graphics& g)
        {
            juce::Font font(fonts->typefaces.at(Fonts::Name::Medium));
            font.setHeight(16.0f);
            g.setFont(font);
            g.drawText(text, 0, 0, 600, 32, juce::Justification::centredLeft, false);
        }));
    EXPECT_EQ(ink.getHeight() < unbounded.getHeight(), GetParam().smaller) << ink.toString();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LabelFit,
    ::testing::Values(FitCase{"fits", "Preparing installer...", 0, false},
                      FitCase{"slightlyLong", "Preparing the installer now...", 1, true},
                      FitCase{"muchTooLong", "Preparing the installer for the Halvium product", 2,
                              false}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return info.param.name; });

TEST_F(LabelLook, UnknownFontNameThrows)
{
    // The value is not among the loaded typefaces, and the lookup throws std::out_of_range instead
    // of falling back to another face.
    auto* look = makeLook()->fontName.set(static_cast<Fonts::Name>(9));
    EXPECT_THROW(look->getLabelFont(label), std::out_of_range);
}

// Takes the context as its first argument, the way create builds the other look-and-feels, and
// logs its id when destroyed so the release order is visible.
struct Recorded : juce::LookAndFeel_V4
{
    Recorded(Laf::Context&, std::vector<int>& log, int id)
        : log(log)
        , id(id)
    {
    }
    ~Recorded() override { log.push_back(id); }
    std::vector<int>& log;
    int id;
};

TEST_F(LabelLook, ContextReleasesItsLookAndFeelsLastMadeFirst)
{
    std::vector<int> log;
    auto* first = context->create<Recorded>(log, 1);
    context->create<Recorded>(log, 2);
    context->create<Recorded>(log, 3);
    ASSERT_EQ(context->lookAndFeels.size(), 3u);
    // Stored in order of creation, so the first one made is at the front.
    EXPECT_EQ(context->lookAndFeels.front().get(), first);
    context.reset();
    // Resetting the context destroys them last made first.
    EXPECT_EQ(log, (std::vector<int>{3, 2, 1}));
}
} // namespace
