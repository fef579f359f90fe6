#include <TerminationSignals.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace
{
TEST(TerminationSignals, FirstSignalWakesTheLoopASecondOneEndsTheProgram)
{
    // Handlers are process-wide and stay installed: the body runs in a child.
    std::fflush(stdout);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (!OnlineInstaller::TerminationSignals::install())
            ::_exit(10);
        // Nothing waits before a signal has come.
        if (OnlineInstaller::TerminationSignals::drain())
            ::_exit(11);
        std::raise(SIGTERM);
        pollfd wake{OnlineInstaller::TerminationSignals::wakeDescriptor(), POLLIN, 0};
        if (::poll(&wake, 1, 5000) != 1 || !OnlineInstaller::TerminationSignals::drain())
            ::_exit(12);
        // The program is still here after the first request: the next signal ends it.
        std::raise(SIGINT);
        ::_exit(13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGINT);
}
} // namespace
