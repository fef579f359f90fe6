#include "InstallerCore/Utilities.h"

#include <Kestrova/ExecutablePath.h>
#include <OstrelCore/ChildProcess.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace OnlineInstaller::Core
{
namespace
{
// The exit status we give when unzip could not be started at all.
constexpr int notStartedStatus = 127;

// unzip reads options from these; an inherited value could turn the extraction into a
// listing, exclude entries, or disable its zip-bomb checks.
bool isUnzipOptionVariable(const char* entry)
{
    for (const char* name : {"UNZIP", "UNZIPOPT", "UNZIP_DISABLE_ZIPBOMB_DETECTION"})
    {
        const auto length = std::strlen(name);
        if (std::strncmp(entry, name, length) == 0 && entry[length] == '=')
            return true;
    }
    return false;
}

// How often a wait for the tool looks at the cancel flag.
constexpr int cancelPollMilliseconds = 50;

int exitStatusOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return notStartedStatus;
}

// Waits for the child; kills its whole process group once *cancel turns true.
int waitForTool(pid_t child, const std::atomic<bool>* cancel)
{
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    int status = 0;
    for (;;)
    {
        if (cancel != nullptr && cancel->load())
        {
            ::kill(-child, SIGKILL);
            ::kill(child, SIGKILL);
            cancel = nullptr; // from here on, a plain wait for the killed tool
        }
        if (cancel == nullptr)
        {
            if (OstrelCore::waitForChild(child, &status) != child)
                status = -1;
            break;
        }
        const pid_t waited = ::waitpid(child, &status, WNOHANG);
        if (waited == child)
            break;
        if (waited < 0 && errno != EINTR)
        {
            status = -1;
            break;
        }
        if (waited == 0)
        {
            if (pidFd >= 0)
            {
                pollfd ready{pidFd, POLLIN, 0};
                ::poll(&ready, 1, cancelPollMilliseconds);
            }
            else
            {
                ::usleep(cancelPollMilliseconds * 1000);
            }
        }
    }
    if (pidFd >= 0)
        ::close(pidFd);
    return status < 0 ? notStartedStatus : exitStatusOf(status);
}
} // namespace

int unzipBundle(const Kestrova::Filesystem::path& archive, const Kestrova::Filesystem::path& folder,
                const std::atomic<bool>* cancel)
{
    const std::string tool = "/usr/bin/unzip";
    std::vector<char*> argv{const_cast<char*>(tool.c_str()), const_cast<char*>(archive.c_str()),
                            nullptr};

    std::vector<char*> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (!isUnzipOptionVariable(*entry))
            environment.push_back(*entry);
    environment.push_back(nullptr);

    if (cancel != nullptr && cancel->load())
        return notStartedStatus;

    // Made before the fork: between fork and exec only async-signal-safe calls are allowed.
    const pid_t parent = ::getpid();
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0)
        return notStartedStatus;

    const pid_t child = ::fork();
    if (child < 0)
    {
        ::close(devNull);
        return notStartedStatus;
    }
    if (child == 0)
    {
        // A group of its own, so that it can be stopped as a whole, and killed with us: the
        // parent-death signal covers an end of this program that runs no code of ours. It
        // follows the thread that forks, which is the one waiting here.
        ::setpgid(0, 0);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            ::_exit(notStartedStatus);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // unzip asks on standard input what to do with a name it has already written (two
        // entries of one name); with no answer to read it keeps its default instead of
        // waiting.
        if (::dup2(devNull, 0) < 0 || ::chdir(folder.c_str()) != 0)
            ::_exit(notStartedStatus);
        ::close_range(3, ~0U, 0);
        ::execve(tool.c_str(), argv.data(), environment.data());
        ::_exit(notStartedStatus);
    }
    ::close(devNull);
    // Also here, so that a kill of the group cannot miss a child that has not run yet.
    ::setpgid(child, child);
    return waitForTool(child, cancel);
}

Kestrova::Filesystem::path currentExecutablePath()
{
    return Kestrova::executablePath();
}

Kestrova::Filesystem::path currentBundlePath()
{
    return bundlePathForExecutable(currentExecutablePath());
}
} // namespace OnlineInstaller::Core
