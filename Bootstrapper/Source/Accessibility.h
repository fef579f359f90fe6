#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace OnlineInstaller::Accessibility
{
// What the window shows, as assistive technologies (screen readers) are told it.
struct ViewState
{
    juce::String status;
    // The progress line; empty while it is hidden.
    juce::String progress;
    // The bar's whole percentage, 0 to 100.
    int percent = 0;
    // The failure screen: the cause and the two buttons.
    bool failed = false;
    juce::String cause;
    juce::String tryAgainName;
    juce::String showLogName;
    enum class Focus
    {
        none,
        tryAgain,
        showLog
    };
    Focus focus = Focus::none;
    // Where each part is on the screen, in physical pixels.
    struct Bounds
    {
        juce::Rectangle<int> view, status, progress, bar, cause, tryAgain, showLog;
    };
    Bounds bounds;
};

// Told by the view whenever what it shows has changed; it reads the view again itself.
class Observer
{
public:
    virtual ~Observer() = default;
    virtual void viewChanged() = 0;
};

// How the window is read and operated.
struct Window
{
    juce::String applicationName;
    juce::String title;
    std::function<ViewState()> read;
    // What a click on the button does.
    std::function<void()> pressTryAgain;
    std::function<void()> pressShowLog;
    // Gives one of the buttons the keyboard focus.
    std::function<void(ViewState::Focus)> focus;
};

// Puts the window on the desktop's accessibility bus. Null, after one debug record, when
// there is no such bus or accessibility is switched off: the program then runs as it
// would without. Message thread only; the result lives no longer than the window.
[[nodiscard]] std::unique_ptr<Observer> connect(Window window);
} // namespace OnlineInstaller::Accessibility
