// The window's own link to the display: a close request must reach the window even when the
// framework has read it off the connection during one of its own requests.

#include <WindowSystem.h>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <cstdint>

namespace
{
// As the application does before the framework meets the display.
const bool windowSystemPrepared = OnlineInstaller::prepareWindowSystem();

class ClosingWindow : public juce::DocumentWindow
{
public:
    ClosingWindow()
        : juce::DocumentWindow("Window system test", juce::Colours::white,
                               juce::DocumentWindow::closeButton, true)
    {
        setUsingNativeTitleBar(true);
        setSize(320, 120);
        setVisible(true);
    }

    void closeButtonPressed() override { closeRequested = true; }

    bool closeRequested = false;
};

// As a window manager does when the user closes the window, from a connection of its own;
// back once the display has passed the request on.
void requestCloseFromAnotherClient(::Window window)
{
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(other, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(other, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(other, window, False, NoEventMask, &event);
    XSync(other, False);
    XCloseDisplay(other);
}

TEST(WindowSystem, CloseRequestReadDuringTheFrameworksOwnRequestStillCloses)
{
    ASSERT_TRUE(windowSystemPrepared);
    {
        ClosingWindow window;
        auto* peer = window.getPeer();
        ASSERT_NE(peer, nullptr);
        OnlineInstaller::pinWindowSize(peer->getNativeHandle(), window.getWidth(),
                                       window.getHeight());
        // Mapped, painted and quiet: nothing else will arrive on the connection.
        juce::MessageManager::getInstance()->runDispatchLoopUntil(500);
        ASSERT_FALSE(window.closeRequested);

        requestCloseFromAnotherClient(
            static_cast<::Window>(reinterpret_cast<std::uintptr_t>(peer->getNativeHandle())));
        // A question the framework asks outside its own event handling, as its paint and
        // focus code does: the answer is read after the close request, which stays queued.
        (void)peer->isFocused();

        for (int i = 0; i < 40 && !window.closeRequested; ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
        EXPECT_TRUE(window.closeRequested);
    }
    // As the application does once its window is gone.
    OnlineInstaller::releaseWindowSystem();
}
} // namespace
