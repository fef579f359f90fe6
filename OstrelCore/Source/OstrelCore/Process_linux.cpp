/*
 * Implements the Linux process Platform and the Info.plist reading used to find a bundle's
 * program. Ordinary launches go through startDetached, which prepares argv, /dev/null and a
 * close-on-exec pipe, forks an intermediate that starts a new session and forks again, and lets
 * the grandchild exec the program by path or by descriptor. The parent learns of success when the
 * pipe closes at exec, and of failure from an errno written into it. The authorization calls only
 * track a granted flag, and executeWithPrivileges never starts anything. The Bundle helpers parse
 * Contents/Info.plist with JUCE's XML parser and derive the program name under Contents/MacOS.
 */
#include "OstrelCore/ProcessPlatform.h"

#include "OstrelCore/ChildProcess.h"
#include "OstrelCore/FileHandle.h"

#include <juce_core/juce_core.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

// Passed unchanged to the exec calls, so the started program gets this process's environment.
extern char** environ;

namespace OstrelCore
{
namespace
{
// Anything larger is not an information dictionary we are willing to parse.
constexpr std::streamsize maxPlistBytes = 1 << 20;

// Reads in 8 KiB chunks and gives up once the text exceeds maxPlistBytes, so a file of exactly 1
// MiB is read but one byte more returns nothing.
std::optional<std::string> readSmallFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string content;
    char buffer[8192];
    // The gcount test keeps the final short chunk, which sets the failure bit on the stream yet
    // still holds data.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    {
        content.append(buffer, static_cast<size_t>(in.gcount()));
        if (static_cast<std::streamsize>(content.size()) > maxPlistBytes)
            return std::nullopt;
    }
    return content;
}

std::string errorText(int code)
{
    char buffer[256];
    // With the GNU strerror_r, the returned pointer is the text; it may point into buffer or at a
    // static string, and either way it is copied into the result.
    return ::strerror_r(code, buffer, sizeof buffer);
}

bool isRegularFile(const std::string& path)
{
    struct stat info
    {
    };
    // stat follows symbolic links, so a link to a regular Info.plist also counts.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Moves fd to 3 or above (keeping close-on-exec), so that setting up the standard streams
// in a child can never overwrite it.
int aboveStandardStreams(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    // The duplicate is close-on-exec and numbered 3 or above; the original is closed even when
    // fcntl fails.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // The fcntl errno is saved across close so that the caller's failure(errno) reports the dup
    // failure, not the close.
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

// Closes every descriptor above 2 but keep and alsoKeep (-1: none).
void closeAbove2Except(int keep, int alsoKeep, int fdLimit)
{
    // Sorting lets one pass close the gaps in ascending order; a -1 or a descriptor below 3 is
    // skipped.
    int kept[2] = {keep, alsoKeep};
    if (kept[0] > kept[1])
        std::swap(kept[0], kept[1]);
    // close_range first; the loop is for kernels without it.
    bool closed = true;
    unsigned from = 3;
    for (const int fd : kept)
    {
        if (fd < 3)
            continue;
        // With kept {5, 7} this closes 3-4, then 6, then 8 upward. A kept descriptor equal to from
        // closes nothing and just moves from past it.
        if (static_cast<unsigned>(fd) > from &&
            ::close_range(from, static_cast<unsigned>(fd - 1), 0) != 0)
            closed = false;
        from = static_cast<unsigned>(fd) + 1;
    }
    if (closed && ::close_range(from, ~0U, 0) != 0)
        closed = false;
    // If any close_range call failed, every descriptor from 3 below fdLimit is closed one by one,
    // except the two kept.
    if (!closed)
        for (int fd = 3; fd < fdLimit; ++fd)
            if (fd != keep && fd != alsoKeep)
                ::close(fd);
}

// Runs in the grandchild, because the signal mask and ignored dispositions survive exec and would
// otherwise be inherited by the program.
void resetSignals()
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction action
    {
    };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    // sigaction fails for SIGKILL and SIGSTOP; those failures are ignored.
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &action, nullptr);
}

void writeErrno(int fd, int error)
{
    // The errno goes over the pipe as a raw int; the parent accepts it only as a full sizeof(int)
    // read.
    while (::write(fd, &error, sizeof error) < 0 && errno == EINTR)
    {
    }
}

struct LinuxAuthorization
{
    bool granted = false;
};

class LinuxPlatform final : public Process::Platform
{
public:
    std::optional<std::string> findBundleExecutable(const std::string& bundlePath) override
    {
        const Kestrova::Filesystem::path bundle(bundlePath);
        if (!isRegularFile((bundle / "Contents" / "Info.plist").string()))
            return std::nullopt;

        const auto name =
            Bundle::executableName(bundlePath, Bundle::infoString(bundle, "CFBundleExecutable"));
        if (!name)
            return std::nullopt;
        return (bundle / "Contents" / "MacOS" / *name).string();
    }

    std::optional<Process::LaunchError>
    openApplication(const std::string& program, const std::vector<std::string>& arguments) override
    {
        return startDetached(program, -1, arguments);
    }

    std::optional<Process::LaunchError>
    openProgramFile(int fd, const std::string& program,
                    const std::vector<std::string>& arguments) override
    {
        if (fd < 0)
            return failure(EBADF);
        return startDetached(program, fd, arguments);
    }

    std::int32_t createAuthorization(AuthorizationHandle& handle) override
    {
        handle = new LinuxAuthorization();
        return AuthorizationStatus::success;
    }

    std::int32_t copyRights(AuthorizationHandle handle, const char*, const char*,
                            std::uint32_t) override
    {
        if (handle == nullptr)
            return AuthorizationStatus::internal;
        // Every request is granted without asking anyone; the refusal happens later, in
        // executeWithPrivileges.
        static_cast<LinuxAuthorization*>(handle)->granted = true;
        return AuthorizationStatus::success;
    }

    void freeAuthorization(AuthorizationHandle handle, std::uint32_t) override
    {
        delete static_cast<LinuxAuthorization*>(handle);
    }

    std::int32_t executeWithPrivileges(AuthorizationHandle handle, const char* toolPath,
                                       std::uint32_t, char* const*) override
    {
        // An authorization that was never granted reports internal. A granted one gets
        // toolExecuteFailure, so this method never returns success.
        if (handle == nullptr || !static_cast<LinuxAuthorization*>(handle)->granted)
            return AuthorizationStatus::internal;
        // Here the tool would be an alternatives link (openvt, xdg-open, run-mailcap) or
        // nothing, run as root through pkexec by path: nothing ties what runs to the program
        // that was verified. So this route starts nothing.
        spdlog::error("the launch with increased privileges is refused: {} would run as root "
                      "a program other than the verified one",
                      toolPath != nullptr ? toolPath : "(none)");
        return AuthorizationStatus::toolExecuteFailure;
    }

private:
    // Starts the program (the file at programFd when that is not -1) in a session of its
    // own, not as our child; returns once exec has succeeded or failed.
    static std::optional<Process::LaunchError>
    startDetached(const std::string& program, int programFd,
                  const std::vector<std::string>& arguments)
    {
        // Everything the children need is made here: between fork and exec only
        // async-signal-safe calls are allowed.
        std::vector<char*> argv;
        // Room for program, the arguments and the closing null. The pointers refer into program
        // and arguments, which stay alive for the whole call.
        argv.reserve(arguments.size() + 2);
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);

        rlimit limit{};
        // getrlimit failing, or a limit too large for int such as RLIM_INFINITY, falls back to
        // 65536 for the close loop.
        const int fdLimit = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < INT_MAX
                                ? static_cast<int>(limit.rlim_cur)
                                : 65536;

        // A script is run by its interpreter through /proc/self/fd: the descriptor must
        // stay open across exec. An ELF program needs no more than the exec itself.
        bool keepProgramOpen = false;
        FileHandle programCopy;
        if (programFd >= 0)
        {
            // The duplicate is close-on-exec and at 3 or above, so the caller's descriptor is left
            // untouched and dup2 onto 0-2 cannot overwrite it.
            programCopy.reset(::fcntl(programFd, F_DUPFD_CLOEXEC, 3));
            if (!programCopy)
                return failure(errno);
            char magic[2] = {};
            // Only the "#!" prefix marks a script. fexecve of a script whose descriptor is
            // close-on-exec fails, because the interpreter could not reopen it through
            // /proc/self/fd.
            keepProgramOpen = ::pread(programCopy.get(), magic, sizeof magic, 0) == 2 &&
                              magic[0] == '#' && magic[1] == '!';
        }

        // Becomes stdin, stdout and stderr of the program; it is moved above 2 first so the dup2
        // calls cannot clobber it.
        const int devNull = aboveStandardStreams(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (devNull < 0)
            return failure(errno);

        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        {
            const int error = errno;
            ::close(devNull);
            return failure(error);
        }
        const int readEnd = aboveStandardStreams(pipeEnds[0]);
        // Both pipe ends stay close-on-exec: a successful exec closes the write end, which is how
        // the parent learns of success.
        const int writeEnd = aboveStandardStreams(pipeEnds[1]);
        if (readEnd < 0 || writeEnd < 0)
        {
            const int error = errno;
            for (int fd : {readEnd, writeEnd, devNull})
                if (fd >= 0)
                    ::close(fd);
            return failure(error);
        }

        // The first fork happens only after every resource above exists; each failure path before
        // it closes what was made.
        const pid_t intermediate = ::fork();
        if (intermediate < 0)
        {
            const int error = errno;
            ::close(readEnd);
            ::close(writeEnd);
            ::close(devNull);
            return failure(error);
        }

        if (intermediate == 0)
        {
            // A session of its own, then a second fork so that the program is not our child
            // and can never take a controlling terminal.
            ::setsid();
            // The intermediate leads a new session; its child, not being a leader, cannot acquire
            // a controlling terminal.
            const pid_t child = ::fork();
            if (child < 0)
            {
                writeErrno(writeEnd, errno);
                ::_exit(1);
            }
            // The intermediate exits at once, so the program is reparented away from this process
            // and waitForChild below returns quickly.
            if (child > 0)
                ::_exit(0);

            resetSignals();
            // A dup2 failure is reported through the pipe like an exec failure, and the grandchild
            // exits 127.
            if (::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 || ::dup2(devNull, 2) < 0)
            {
                writeErrno(writeEnd, errno);
                ::_exit(127);
            }
            // writeEnd is kept for reporting errors and programCopy for fexecve; everything else
            // inherited from this process is closed.
            closeAbove2Except(writeEnd, programCopy.get(), fdLimit);
            // Like an application opened from the desktop; also keeps no folder busy.
            if (::chdir("/") != 0)
            {
            }
            if (programCopy)
            {
                if (keepProgramOpen)
                    ::fcntl(programCopy.get(), F_SETFD, 0);
                ::fexecve(programCopy.get(), argv.data(), environ);
            }
            else
            {
                ::execve(program.c_str(), argv.data(), environ);
            }
            // Reached only when the exec failed: ENOENT from a bad path, for example, reaches the
            // parent as failure(ENOENT).
            writeErrno(writeEnd, errno);
            ::_exit(127);
        }

        ::close(writeEnd);
        ::close(devNull);
        int status = 0;
        // A negative result from waitForChild counts as success. Otherwise the intermediate must
        // have exited normally with status 0.
        const bool intermediateOk = waitForChild(intermediate, &status) < 0 ||
                                    (WIFEXITED(status) && WEXITSTATUS(status) == 0);

        int reported = 0;
        ssize_t got;
        // Blocks until the grandchild execs or exits, since closing this process's own writeEnd
        // above left the grandchild as the only writer. Zero bytes means the exec succeeded.
        do
            got = ::read(readEnd, &reported, sizeof reported);
        while (got < 0 && errno == EINTR);
        ::close(readEnd);

        // A reported errno takes precedence over the intermediate's exit status; a failed second
        // fork arrives here too.
        if (got == static_cast<ssize_t>(sizeof reported))
            return failure(reported);
        // No errno was sent, but the intermediate died or exited nonzero; ECHILD stands for that
        // case.
        if (!intermediateOk)
            return failure(ECHILD);
        return std::nullopt;
    }

    static Process::LaunchError failure(int code) { return {code, errorText(code)}; }
};
} // namespace

std::unique_ptr<Process::Platform> Process::makeSystemPlatform()
{
    return std::make_unique<LinuxPlatform>();
}

std::optional<std::string> Bundle::infoString(const Kestrova::Filesystem::path& bundle,
                                              const std::string& key)
{
    const auto content = readSmallFile((bundle / "Contents" / "Info.plist").string());
    if (!content)
        return std::nullopt;
    return infoStringFromText(*content, key);
}

std::optional<std::string> Bundle::infoStringFromText(const std::string& content,
                                                      const std::string& key)
{
    // Parsing failures, including text that is not XML, yield a null root and so nothing.
    const auto root =
        juce::XmlDocument::parse(juce::String::fromUTF8(content.data(), int(content.size())));
    if (root == nullptr || !root->hasTagName("plist"))
        return std::nullopt;
    // Only the first dict child of plist is searched, so keys in nested dictionaries are never
    // found.
    const auto* dict = root->getChildByName("dict");
    if (dict == nullptr)
        return std::nullopt;

    const auto wanted = juce::String::fromUTF8(key.c_str());
    for (const auto* item = dict->getFirstChildElement(); item != nullptr;
         item = item->getNextElement())
    {
        // Keys match by exact text, and the first matching key decides the result.
        if (!item->hasTagName("key") || item->getAllSubText() != wanted)
            continue;
        const auto* value = item->getNextElement();
        // The value must be the element right after the key and a string; an integer or a boolean
        // there gives nothing rather than searching on.
        if (value == nullptr || !value->hasTagName("string"))
            return std::nullopt;
        return value->getAllSubText().toStdString();
    }
    return std::nullopt;
}

std::optional<std::string>
Bundle::executableName(const std::string& bundlePath,
                       const std::optional<std::string>& cfBundleExecutable)
{
    // An empty CFBundleExecutable counts as missing, so the bundle's own name is used instead.
    auto name = cfBundleExecutable.value_or("");
    if (name.empty())
    {
        std::string text = bundlePath;
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        const auto slash = text.rfind('/');
        // "/Apps/Foo.app/" becomes "Foo.app" and then "Foo". A name like ".hidden" keeps its
        // leading dot, because a dot at 0 is not treated as an extension.
        name = slash == std::string::npos ? text : text.substr(slash + 1);
        const auto dot = name.rfind('.');
        if (dot != std::string::npos && dot != 0)
            name = name.substr(0, dot);
    }
    // The program must be inside Contents/MacOS; a name that leads elsewhere makes the
    // bundle unusable rather than starting something outside it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::nullopt;
    return name;
}
} // namespace OstrelCore
