/*
 * Turns SIGTERM and SIGINT into a quit request on the message thread. The handler writes one byte
 * into a non-blocking pipe, and a descriptor callback on the event loop drains the pipe and calls
 * systemRequestedQuit. The file-scope descriptors and counter are shared by handler and message
 * thread.
 */
#include "TerminationSignals.h"

#include <juce_events/juce_events.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace OnlineInstaller::TerminationSignals
{
namespace
{
// Set before the handlers are installed and never changed afterwards; atomic because the
// handler may run on any thread.
std::atomic<int> readEnd{-1};
std::atomic<int> writeEnd{-1};
std::atomic<int> signalsSeen{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");
bool watching = false;

extern "C" void onTerminationSignal(int number)
{
    // fetch_add returns the earlier count, so only the first signal writes to the pipe; any later
    // one restores the default action and raises it again, ending the process.
    if (signalsSeen.fetch_add(1) > 0)
    {
        // Still running after the first request: the sender means it.
        std::signal(number, SIG_DFL);
        std::raise(number);
        return;
    }
    // write may change errno, which the interrupted code may still be about to read.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(writeEnd, &byte, 1);
    errno = savedErrno;
}
} // namespace

bool install()
{
    // readEnd doubles as the installed flag, so repeated calls return true without a second pipe.
    if (readEnd >= 0)
        return true;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    writeEnd = ends[1];
    readEnd = ends[0];

    struct sigaction action
    {
    };
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGINT);
    // Other threads (the transfer) carry on with their calls instead of seeing EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    return true;
}

int wakeDescriptor()
{
    return readEnd;
}

bool drain()
{
    bool any = false;
    char buffer[16];
    for (;;)
    {
        // The pipe is non-blocking: once it is empty, read fails with EAGAIN and the loop ends; 0
        // or any other error ends it too.
        const auto n = ::read(readEnd, buffer, sizeof buffer);
        if (n > 0)
        {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return any;
    }
}

bool quitApplicationOnSignal()
{
    if (!install())
        return false;
    if (!watching)
        juce::LinuxEventLoop::registerFdCallback(
            readEnd,
            [](int)
            {
                if (!drain())
                    return;
                if (auto* app = juce::JUCEApplicationBase::getInstance())
                    app->systemRequestedQuit();
            });
    watching = true;
    return true;
}

void stopWatching()
{
    if (watching)
        juce::LinuxEventLoop::unregisterFdCallback(readEnd);
    watching = false;
}
} // namespace OnlineInstaller::TerminationSignals
