#pragma once

#include <string>

namespace OnlineInstaller
{
// Lets one copy of the program run per user. The lock is a file in a folder that only the
// user can write, held with flock for as long as the object lives; the system drops it
// when the process ends, however it ends. Other users have locks of their own and can
// neither take nor hold ours.
class InstanceLock
{
public:
    enum class Outcome
    {
        acquired,
        heldByAnotherCopy, // this user's program is already running
        unavailable,       // no lock could be had (see error())
    };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock at file without waiting, creating the file with mode 0600. A link at
    // file is never followed, and a file that belongs to someone else is never used.
    [[nodiscard]] Outcome acquire(const std::string& file);

    // Why the last acquire gave unavailable.
    const std::string& error() const { return why; }

    // Gives the lock up; acquire may be called again.
    void release();

private:
    int descriptor = -1;
    std::string why;
};

// The folder the lock lives in: runtimeFolder (the user's XDG_RUNTIME_DIR; may be null)
// when it is an absolute path to a real folder of the user's own that no one else can
// write; otherwise the folder "Locks" in cacheFolder, created for the user alone. Empty,
// with why set, when neither can be had.
std::string instanceLockFolder(const char* runtimeFolder, const std::string& cacheFolder,
                               std::string& why);

// The program's lock file in folder.
std::string instanceLockFile(const std::string& folder);
} // namespace OnlineInstaller
