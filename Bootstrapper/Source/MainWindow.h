#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace OnlineInstaller
{
// The program's one window: native title bar with minimise and close, fixed size, white.
class MainWindow : public juce::DocumentWindow
{
public:
    explicit MainWindow(const juce::String& name);
    ~MainWindow() override;

    void paint(juce::Graphics& g) override;
    void closeButtonPressed() override;
};
} // namespace OnlineInstaller
