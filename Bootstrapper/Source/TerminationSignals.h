#pragma once

namespace OnlineInstaller
{
// SIGTERM and SIGINT end the program the way closing its window does. A signal handler
// may do almost nothing safely, so it only writes a byte into a pipe; the message thread
// watches the pipe and asks the application to quit from there. A second signal, when the
// first has not ended the program yet, ends it at once the system's way.
namespace TerminationSignals
{
// Installs the handlers (once per process); false when the pipe cannot be made.
[[nodiscard]] bool install();

// The end of the pipe that becomes readable when a signal has come; -1 before install.
int wakeDescriptor();

// Reads what the handler wrote; true when a signal had come.
bool drain();

// Installs the handlers and has the message loop call systemRequestedQuit() on the
// running application when a signal comes. Message thread only.
[[nodiscard]] bool quitApplicationOnSignal();

// Stops watching the pipe (before the message loop goes away). Message thread only.
void stopWatching();
} // namespace TerminationSignals
} // namespace OnlineInstaller
