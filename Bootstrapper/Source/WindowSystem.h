#pragma once

namespace OnlineInstaller
{
// Makes sure the window system knows the protocol names the framework asks for only "if
// they exist" (close requests, window-manager hints). On a bare X server with no window
// manager running yet they are missing, and the window would then ignore close requests
// and carry no size limits. Call before the first window is created; idempotent.
void prepareWindowSystem();

// Releases what prepareWindowSystem holds; call after the last window is gone.
void releaseWindowSystem();
} // namespace OnlineInstaller
