#include "WindowSystem.h"

// For the framework's own connection to the display.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdlib>

namespace OnlineInstaller
{
namespace
{
Display* display = nullptr;

struct PinnedWindow
{
    Window window = 0;
    int width = 0;
    int height = 0;
};
PinnedWindow pinned;

void applySizeLimits()
{
    XSizeHints* hints = XAllocSizeHints();
    if (hints == nullptr)
        return;
    long supplied = 0;
    XGetWMNormalHints(display, pinned.window, hints, &supplied);
    const bool alreadyPinned =
        (hints->flags & (PMinSize | PMaxSize)) == (PMinSize | PMaxSize) &&
        hints->min_width == pinned.width && hints->max_width == pinned.width &&
        hints->min_height == pinned.height && hints->max_height == pinned.height;
    if (!alreadyPinned)
    {
        hints->flags |= PMinSize | PMaxSize;
        hints->min_width = hints->max_width = pinned.width;
        hints->min_height = hints->max_height = pinned.height;
        XSetWMNormalHints(display, pinned.window, hints);
    }
    XFree(hints);
    XFlush(display);
}

// Our own connection's events, read on the message thread: the framework rewrites the size
// hints whenever it positions the window, so put the limits back each time.
void readEvents(int)
{
    while (display != nullptr && XPending(display) > 0)
    {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == PropertyNotify && event.xproperty.window == pinned.window &&
            event.xproperty.atom == XA_WM_NORMAL_HINTS && event.xproperty.state == PropertyNewValue)
            applySizeLimits();
    }
}

void sendWake(Window window)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_OSTREL_WAKE", False);
    event.xclient.format = 32;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// Xlib reads events into the queue of the framework's connection whenever the framework
// waits for an answer outside its descriptor's callback (paints, focus and property queries),
// and the descriptor then stays quiet. Looking at the queue touches no connection; when an
// event waits there, a wake on our own makes the framework read its connection again.
class QueueWatch : private juce::Timer
{
public:
    QueueWatch() { startTimer(100); }
    ~QueueWatch() override { stopTimer(); }

private:
    void timerCallback() override
    {
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        auto* frameworkDisplay = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
        if (frameworkDisplay != nullptr && pinned.window != 0 &&
            XEventsQueued(frameworkDisplay, QueuedAlready) > 0)
            sendWake(pinned.window);
    }
};
// Ended by releaseWindowSystem, never by the static destructors at exit: the framework's
// timers may be gone by then.
QueueWatch* queueWatch = nullptr;
} // namespace

std::string displayName(const char* displayVariable)
{
    // The framework's own rule, so that both connections go to the same server.
    if (displayVariable == nullptr || *displayVariable == '\0')
        return ":0.0";
    return displayVariable;
}

std::string noDisplayMessage(const std::string& display, bool displayVariableSet)
{
    return "cannot open the X display \"" + display + "\"" +
           (displayVariableSet ? "" : " (DISPLAY is not set)") +
           "; the installer needs an X11 or XWayland session";
}

bool prepareWindowSystem()
{
    if (display != nullptr)
        return true;
    display = XOpenDisplay(displayName(std::getenv("DISPLAY")).c_str());
    if (display == nullptr)
        return false;

    // WM_STATE is read whenever the framework asks whether the window is showing.
    const char* names[] = {"WM_PROTOCOLS",
                           "WM_DELETE_WINDOW",
                           "WM_TAKE_FOCUS",
                           "_NET_WM_PING",
                           "WM_CHANGE_STATE",
                           "_MOTIF_WM_HINTS",
                           "_NET_WM_STATE",
                           "_NET_WM_STATE_HIDDEN",
                           "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_NORMAL",
                           "_NET_WM_NAME",
                           "_NET_WM_ICON_NAME",
                           "_NET_WM_ALLOWED_ACTIONS",
                           "_NET_WM_ACTION_MOVE",
                           "_NET_WM_ACTION_MINIMIZE",
                           "_NET_WM_ACTION_CLOSE",
                           "_NET_WM_PID",
                           "_NET_FRAME_EXTENTS",
                           "WM_STATE"};
    for (const char* name : names)
        XInternAtom(display, name, False);
    // Atoms live as long as the server keeps at least one client: this connection stays
    // open until the framework has its own.
    XFlush(display);
    return true;
}

void pinWindowSize(void* nativeWindowHandle, int width, int height)
{
    if (display == nullptr || nativeWindowHandle == nullptr)
        return;
    const bool first = pinned.window == 0;
    pinned = {static_cast<Window>(reinterpret_cast<std::uintptr_t>(nativeWindowHandle)), width,
              height};
    XSelectInput(display, pinned.window, PropertyChangeMask);
    if (first)
    {
        juce::LinuxEventLoop::registerFdCallback(ConnectionNumber(display), readEvents);
        queueWatch = new QueueWatch();
    }
    applySizeLimits();
}

void setUrgency(void* nativeWindowHandle, bool urgent)
{
    if (display == nullptr || nativeWindowHandle == nullptr)
        return;
    const auto window = static_cast<Window>(reinterpret_cast<std::uintptr_t>(nativeWindowHandle));
    // The framework keeps its own bits in these hints (input, initial state): change only ours.
    XWMHints* hints = XGetWMHints(display, window);
    XWMHints blank{};
    XWMHints* target = hints != nullptr ? hints : &blank;
    if (urgent)
        target->flags |= XUrgencyHint;
    else
        target->flags &= ~XUrgencyHint;
    XSetWMHints(display, window, target);
    if (hints != nullptr)
        XFree(hints);
    XFlush(display);
    // The request above may have read events into the connection's queue, where the
    // descriptor's callback would not see them.
    readEvents(0);
}

void releaseWindowSystem()
{
    delete queueWatch;
    queueWatch = nullptr;
    if (display != nullptr)
    {
        if (pinned.window != 0)
            juce::LinuxEventLoop::unregisterFdCallback(ConnectionNumber(display));
        XCloseDisplay(display);
        display = nullptr;
        pinned = {};
    }
}
} // namespace OnlineInstaller
