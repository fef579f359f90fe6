#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace OnlineInstaller::Core::Laf
{
class Context;
namespace Label
{
class Label;
} // namespace Label
} // namespace OnlineInstaller::Core::Laf

// What the view adds when the way to the installer has failed: the cause in one short
// sentence beside the status line, where the progress line was, and the buttons "Try again"
// (the default: Enter presses it) and "Show log". It spans the whole view but takes clicks
// only on its buttons; the status line itself stays the view's.
class FailurePanel : public juce::Component, private juce::KeyListener
{
public:
    // statusRow: the status line's rectangle; causeLeft: where the cause may start, just
    // right of the status text.
    FailurePanel(OnlineInstaller::Core::Laf::Context& context, juce::Rectangle<int> statusRow,
                 int causeLeft);
    ~FailurePanel() override;

    // Shows this sentence as the cause and places it. The sentence may wrap onto further
    // lines; the block then grows about the status line's middle, never onto the bar.
    void setCause(const juce::String& sentence);

    // Gives "Try again" the keyboard focus, unless one of the buttons has it already. Only
    // while the window is focused: taking the focus would otherwise pull the window forward.
    void focusDefaultButton();

    // Enter presses the focused button or else "Try again"; Tab and Shift-Tab move the focus
    // between the two buttons. True when the key was used.
    bool handleKey(const juce::KeyPress& key);

    std::function<void()> onTryAgain;
    std::function<void()> onShowLog;

    juce::Label& getCauseLabel() const { return *causeLabel; }
    juce::TextButton& getTryAgainButton() const { return *tryAgainButton; }
    juce::TextButton& getShowLogButton() const { return *showLogButton; }

    void resized() override;
    void parentHierarchyChanged() override;
    void visibilityChanged() override;

    static constexpr int rightMargin = 24;
    static constexpr int buttonHeight = 32;
    static constexpr int buttonGap = 8;
    static constexpr int buttonTop = 60;
    static constexpr int causeGap = 12;
    // The bar's top edge: nothing of the cause may reach it.
    static constexpr int lowestCauseBottom = 146;
    // The buttons' bottom edge: the cause stays below it.
    static constexpr int highestCauseTop = buttonTop + buttonHeight;
    static constexpr float fullCauseHeight = 16.0f;

private:
    // The panel listens to the window's keys; its own key handling stays the component's.
    using juce::Component::keyPressed;
    bool keyPressed(const juce::KeyPress& key, juce::Component* origin) override;
    void listenToWindowKeys();
    void placeCause();

    OnlineInstaller::Core::Laf::Label::Label* causeLook = nullptr;
    std::unique_ptr<juce::Label> causeLabel;
    std::unique_ptr<juce::TextButton> tryAgainButton;
    std::unique_ptr<juce::TextButton> showLogButton;
    juce::Rectangle<int> statusRow;
    int causeLeft;
    juce::Component::SafePointer<juce::Component> keySource;
};
