#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdint>

namespace OnlineInstaller::Core
{
// A thin grey line along the top with a black bar growing from the left. Work is split
// into equal steps; the bar shows the whole percentage of the total and repaints only
// when that percentage changes. Progress may be reported from any thread; painting happens
// on the message thread.
class ProgressBar : public juce::Component
{
public:
    ProgressBar(int width, int height);
    ~ProgressBar() override;

    void setStepCount(unsigned int count);
    // Fractions above 1 count as 1; below 0 (or NaN) the bar shows 0 %.
    void updateStepProgress(float fraction);
    void refreshProgress();

    void paint(juce::Graphics& g) override;

    // The whole percentage the bar shows, 0 to 100.
    std::uint32_t getPercent() const { return percent.load(); }

private:
    std::atomic<std::uint32_t> currentStep{0};
    std::atomic<std::uint32_t> stepCount{0};
    std::atomic<float> stepProgress{0.0f};
    std::atomic<std::uint32_t> percent{0};
};
} // namespace OnlineInstaller::Core
