#include "UiKitRender.h"

#include <InstallerCore/Components/ProgressBar.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <thread>

namespace juce
{
// JUCE's own dispatch step, used to run posted calls without a modal loop.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
using OnlineInstaller::Core::ProgressBar;

const juce::Colour track(0xFFD8D8DA);
const juce::Colour fill(0xFF000000);

void runPostedCalls()
{
    while (juce::dispatchNextMessageOnSystemQueue(true))
    {
    }
}

// Checks the whole image: grey line on row 0 right of the fill, black fill over the full
// height, transparent elsewhere.
void expectPainted(const juce::Image& image, int fillWidth)
{
    int mismatches = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto expected = x < fillWidth ? fill
                                  : y == 0      ? track
                                                : juce::Colours::transparentBlack;
            const auto actual = image.getPixelAt(x, y);
            const bool same =
                expected.getAlpha() == 0 ? actual.getAlpha() == 0 : actual == expected;
            if (!same && mismatches++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << actual.toDisplayString(true)
                              << ", expected " << expected.toDisplayString(true);
        }
}

struct FillCase
{
    float fraction;
    unsigned percent;
    int fillWidth;
};

class ProgressBarFill : public ::testing::TestWithParam<FillCase>
{
};

TEST_P(ProgressBarFill, ShowsTheWholePercentage)
{
    ProgressBar bar(744, 24);
    bar.setStepCount(1);
    bar.updateStepProgress(GetParam().fraction);
    EXPECT_EQ(bar.getPercent(), GetParam().percent);
    expectPainted(UiKitTest::render(bar), GetParam().fillWidth);
}

INSTANTIATE_TEST_SUITE_P(
    Fractions, ProgressBarFill,
    ::testing::Values(FillCase{0.5f, 50, 372}, FillCase{0.333f, 33, 245}, FillCase{0.01f, 1, 7},
                      FillCase{0.999f, 99, 736}, FillCase{1.0f, 100, 744}, FillCase{1.7f, 100, 744},
                      // A download of unknown size reports a negative fraction.
                      FillCase{-0.25f, 0, 0}, FillCase{-1e30f, 0, 0},
                      FillCase{std::numeric_limits<float>::quiet_NaN(), 0, 0},
                      FillCase{-std::numeric_limits<float>::infinity(), 0, 0}));

TEST(ProgressBar, NewBarPaintsOnlyTheTrackLine)
{
    ProgressBar bar(744, 24);
    EXPECT_EQ(bar.getWidth(), 744);
    EXPECT_EQ(bar.getHeight(), 24);
    EXPECT_FALSE(bar.isOpaque());
    expectPainted(UiKitTest::render(bar), 0);
}

TEST(ProgressBar, WithoutStepsThePercentageStaysZero)
{
    ProgressBar bar(100, 4);
    bar.updateStepProgress(0.7f);
    EXPECT_EQ(bar.getPercent(), 0u);
    bar.setStepCount(1);
    EXPECT_EQ(bar.getPercent(), 70u);
    bar.setStepCount(2);
    EXPECT_EQ(bar.getPercent(), 35u);
    bar.updateStepProgress(-0.5f);
    EXPECT_EQ(bar.getPercent(), 0u);
}

// Counts the repaints a component asks for: a component with a cached image hands every
// repaint to that image first.
class RepaintCounter : public juce::CachedComponentImage
{
public:
    explicit RepaintCounter(int& counter)
        : count(counter)
    {
    }
    void paint(juce::Graphics&) override {}
    bool invalidateAll() override
    {
        ++count;
        return false;
    }
    bool invalidate(const juce::Rectangle<int>&) override
    {
        ++count;
        return false;
    }
    void releaseResources() override {}

private:
    int& count;
};

// A visible bar whose repaint requests land in repaints.
void watchRepaints(ProgressBar& bar, int& repaints)
{
    bar.setVisible(true);
    bar.setCachedComponentImage(new RepaintCounter(repaints));
    repaints = 0; // setting the image asks for one itself
}

TEST(ProgressBar, UpdateFromAnotherThreadRepaintsOnTheMessageThread)
{
    ProgressBar bar(100, 4);
    bar.setStepCount(1);
    int repaints = 0;
    watchRepaints(bar, repaints);
    std::thread worker([&] { bar.updateStepProgress(0.42f); });
    worker.join();
    EXPECT_EQ(bar.getPercent(), 42u);
    EXPECT_EQ(repaints, 0) << "the worker itself does not repaint";
    runPostedCalls();
    EXPECT_EQ(repaints, 1);
}

TEST(ProgressBar, UpdateFromAnotherThreadOutlivedByItsRepaint)
{
    // The repaint posted from the worker runs after the bar is gone and must not touch it. A
    // second bar is built in the first one's storage, so a repaint that still held the old
    // address would show up on the second bar instead of touching freed memory.
    alignas(ProgressBar) unsigned char storage[sizeof(ProgressBar)];
    auto* first = new (storage) ProgressBar(100, 4);
    first->setStepCount(1);
    std::thread worker([&] { first->updateStepProgress(0.42f); });
    worker.join();
    EXPECT_EQ(first->getPercent(), 42u);
    first->~ProgressBar();

    auto* second = new (storage) ProgressBar(100, 4);
    int repaints = 0;
    watchRepaints(*second, repaints);
    runPostedCalls();
    EXPECT_EQ(repaints, 0);
    second->~ProgressBar();
}
} // namespace
