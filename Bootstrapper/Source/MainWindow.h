#pragma once

#include "Accessibility.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace OnlineInstaller
{
// The program's one window: native title bar with minimise and close, fixed size, white.
// Escape closes it like the close button.
class MainWindow : public juce::DocumentWindow
{
public:
    explicit MainWindow(const juce::String& name);
    ~MainWindow() override;

    void paint(juce::Graphics& g) override;
    void closeButtonPressed() override;
    bool keyPressed(const juce::KeyPress& key) override;
    void activeWindowStatusChanged() override;
    void focusGained(FocusChangeType cause) override;

private:
    // Puts the window on the accessibility bus, once it is on screen.
    void connectAccessibility();

    std::unique_ptr<Accessibility::Observer> accessibility;
};
} // namespace OnlineInstaller
