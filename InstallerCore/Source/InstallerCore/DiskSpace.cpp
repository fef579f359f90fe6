#include "DiskSpace.h"

#include <sys/statvfs.h>

namespace OnlineInstaller::Core
{
std::optional<std::int64_t> freeBytes(const std::string& path)
{
    struct statvfs info = {};
    if (::statvfs(path.c_str(), &info) != 0)
        return std::nullopt;
    // Blocks free to unprivileged users times the fragment size: 1000 blocks of 4096 bytes give
    // 4096000.
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}
} // namespace OnlineInstaller::Core
