#include "WindowSystem.h"

#include <X11/Xlib.h>

namespace OnlineInstaller
{
namespace
{
Display* display = nullptr;
}

void prepareWindowSystem()
{
    if (display != nullptr)
        return;
    display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return; // no display: the framework reports that itself when it makes the window

    const char* names[] = {"WM_PROTOCOLS",         "WM_DELETE_WINDOW",        "WM_TAKE_FOCUS",
                           "_NET_WM_PING",         "WM_CHANGE_STATE",         "_MOTIF_WM_HINTS",
                           "_NET_WM_STATE",        "_NET_WM_STATE_HIDDEN",    "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_NAME",      "_NET_WM_ICON_NAME",
                           "_NET_WM_ALLOWED_ACTIONS",    "_NET_WM_ACTION_MOVE", "_NET_WM_ACTION_MINIMIZE",
                           "_NET_WM_ACTION_CLOSE", "_NET_WM_PID",             "_NET_FRAME_EXTENTS"};
    for (const char* name : names)
        XInternAtom(display, name, False);
    // Atoms live as long as the server keeps at least one client: hold the connection open
    // until the framework has its own.
    XFlush(display);
}

void releaseWindowSystem()
{
    if (display != nullptr)
    {
        XCloseDisplay(display);
        display = nullptr;
    }
}
} // namespace OnlineInstaller
