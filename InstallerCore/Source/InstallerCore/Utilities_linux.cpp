#include "InstallerCore/Utilities.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

class SpawnActions
{
public:
    SpawnActions() { ok = ::posix_spawn_file_actions_init(&actions) == 0; }
    ~SpawnActions()
    {
        if (ok)
            ::posix_spawn_file_actions_destroy(&actions);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    posix_spawn_file_actions_t actions;
    bool ok = false;
};
} // namespace

int unzipBundle(const Kestrova::Filesystem::path& archive, const Kestrova::Filesystem::path& folder)
{
    const std::string tool = "/usr/bin/unzip";
    std::vector<char*> argv{const_cast<char*>(tool.c_str()), const_cast<char*>(archive.c_str()),
                            nullptr};

    std::vector<char*> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (!isUnzipOptionVariable(*entry))
            environment.push_back(*entry);
    environment.push_back(nullptr);

    SpawnActions spawn;
    // unzip asks on standard input what to do with a name it has already written (two
    // entries of one name); with no answer to read it keeps its default instead of waiting.
    if (!spawn.ok ||
        ::posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
        ::posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3) != 0 ||
        ::posix_spawn_file_actions_addchdir_np(&spawn.actions, folder.c_str()) != 0)
        return notStartedStatus;

    pid_t child = 0;
    if (::posix_spawn(&child, tool.c_str(), &spawn.actions, nullptr, argv.data(),
                      environment.data()) != 0)
        return notStartedStatus;

    int status = 0;
    pid_t waited;
    do
        waited = ::waitpid(child, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited < 0)
        return notStartedStatus;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return notStartedStatus;
}

Kestrova::Filesystem::path currentExecutablePath()
{
    std::vector<char> buffer(PATH_MAX);
    for (;;)
    {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return {};
        if (static_cast<size_t>(length) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

Kestrova::Filesystem::path currentBundlePath()
{
    return bundlePathForExecutable(currentExecutablePath());
}
} // namespace OnlineInstaller::Core
