#include "ProgressBar.h"

#include <InstallerCore/LookAndFeel/ColorPalette.h>

#include <cmath>

namespace OnlineInstaller::Core
{
namespace
{
// The formula's value truncated to a whole percentage. Values outside 0 to 100 only come
// from a negative or non-numeric fraction (a download of unknown size reports one);
// converting those to unsigned would be undefined and would paint far outside the bar,
// so they show as 0.
std::uint32_t wholePercent(float p)
{
    if (!(p >= 0.0f))
        return 0;
    if (p >= 100.0f)
        return 100;
    return static_cast<std::uint32_t>(p);
}
} // namespace

ProgressBar::ProgressBar(int width, int height)
{
    setSize(width, height);
    // A repaint posted from another thread checks through a safe pointer that the bar
    // still exists; making the weak reference here keeps its lazy creation off that thread.
    const SafePointer<ProgressBar> warmUp(this);
}

ProgressBar::~ProgressBar() = default;

void ProgressBar::setStepCount(unsigned int count)
{
    stepCount = count;
    refreshProgress();
}

void ProgressBar::updateStepProgress(float fraction)
{
    stepProgress = fraction > 1.0f ? 1.0f : fraction;
    refreshProgress();
}

void ProgressBar::refreshProgress()
{
    std::uint32_t p = 0;
    if (const std::uint32_t count = stepCount.load(); count != 0)
    {
        const float steps = static_cast<float>(count);
        const float done = static_cast<float>(currentStep.load()) / steps;
        const float perStep = 1.0f / steps;
        p = wholePercent(100.0f * (done + perStep * stepProgress.load()));
    }
    if (percent.exchange(p) == p)
        return;

    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager != nullptr && messageManager->isThisTheMessageThread())
    {
        repaint();
        return;
    }
    juce::MessageManager::callAsync(
        [bar = SafePointer<ProgressBar>(this)]
        {
            if (auto* alive = bar.getComponent())
                alive->repaint();
        });
}

void ProgressBar::paint(juce::Graphics& g)
{
    const auto width = static_cast<std::uint32_t>(getWidth());
    g.setColour(Laf::ColorPalette::base_85);
    g.fillRect(0, 0, getWidth(), 1);
    g.setColour(Laf::ColorPalette::base_00);
    g.fillRect(0, 0, static_cast<int>(percent.load() * width / 100u), getHeight());
}
} // namespace OnlineInstaller::Core
