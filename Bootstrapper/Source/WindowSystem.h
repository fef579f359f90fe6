#pragma once

#include <string>

namespace OnlineInstaller
{
// The X display the framework connects to: the DISPLAY variable's value, or ":0.0" when it
// is unset or empty.
[[nodiscard]] std::string displayName(const char* displayVariable);

// The one line that says why the program cannot run without its display.
[[nodiscard]] std::string noDisplayMessage(const std::string& display, bool displayVariableSet);

// Opens our own connection to the display the framework will use; false when it cannot be
// opened, and then no window may be made. Also makes sure the window system knows the
// protocol names the framework asks for only "if they exist" (close requests,
// window-manager hints): on a bare X server with no window manager running yet they are
// missing, and the window would then ignore close requests and carry no size limits.
// Call before the first window is created; idempotent.
[[nodiscard]] bool prepareWindowSystem();

// Tells the window manager that the window has exactly this client size: the framework
// computes these limits for a non-resizable window but then overwrites them with a plain
// size hint, which leaves the window resizable under most window managers.
// From the first call until releaseWindowSystem, the framework's connection is also watched:
// a request the framework makes outside its event handler (a paint, a focus or property
// query) reads events off the connection into a queue that is looked at only when the next
// event arrives, and a close request could wait there for ever.
void pinWindowSize(void* nativeWindowHandle, int width, int height);

// Sets or clears the window manager's urgency hint on the window: a window that needs the
// user while they work elsewhere asks for attention this way (a flashing task-bar entry).
void setUrgency(void* nativeWindowHandle, bool urgent);

// Releases what prepareWindowSystem holds; call after the last window is gone.
void releaseWindowSystem();
} // namespace OnlineInstaller
