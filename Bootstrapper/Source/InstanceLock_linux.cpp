#include "InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace OnlineInstaller
{
namespace
{
std::string describe(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

// A real folder (not a link) owned by this user.
bool isOwnFolder(const std::string& path, struct stat& status)
{
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::geteuid();
}
} // namespace

InstanceLock::~InstanceLock()
{
    release();
}

void InstanceLock::release()
{
    if (descriptor >= 0)
        ::close(descriptor); // closing the only descriptor drops the lock
    descriptor = -1;
}

InstanceLock::Outcome InstanceLock::acquire(const std::string& file)
{
    release();
    why.clear();

    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        why = describe("cannot open the lock file", file, errno);
        return Outcome::unavailable;
    }
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid())
    {
        ::close(fd);
        why = "the lock file " + file + " is not a file of this user";
        return Outcome::unavailable;
    }
    // flock needs only read access: a file others could open is a lock others could hold.
    if ((status.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
    {
        why = describe("cannot make the lock file private", file, errno);
        ::close(fd);
        return Outcome::unavailable;
    }

    int result;
    do
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0)
    {
        descriptor = fd;
        return Outcome::acquired;
    }
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
        return Outcome::heldByAnotherCopy;
    why = describe("cannot lock", file, error);
    return Outcome::unavailable;
}

std::string instanceLockFolder(const char* runtimeFolder, const std::string& cacheFolder,
                               std::string& why)
{
    why.clear();
    struct stat status
    {
    };
    // The runtime folder is the user's by the rules that make it, but it comes from the
    // environment: it counts only when it is a private folder of this user.
    if (runtimeFolder != nullptr && runtimeFolder[0] == '/' && isOwnFolder(runtimeFolder, status) &&
        (status.st_mode & 022) == 0)
        return runtimeFolder;

    std::string folder = cacheFolder + "/Locks";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        why = describe("cannot create", folder, errno);
        return {};
    }
    if (!isOwnFolder(folder, status))
    {
        why = folder + " is not a folder of this user";
        return {};
    }
    if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    {
        why = describe("cannot make private", folder, errno);
        return {};
    }
    return folder;
}

std::string instanceLockFile(const std::string& folder)
{
    return folder + "/com.kestrova.halviumostrel.bootstrapper.lock";
}
} // namespace OnlineInstaller
