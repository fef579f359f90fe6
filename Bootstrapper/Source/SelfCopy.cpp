#include "SelfCopy.h"

#include <InstallerCore/Utilities.h>
#include <Kestrova/CException.h>
#include <Kestrova/Log.h>
#include <OstrelCore/Version.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace OnlineInstaller
{
namespace
{
namespace stdfs = std::filesystem;

[[noreturn]] void fail(const char* what, const std::string& path, const std::error_code& error)
{
    throw Kestrova::CException(Kestrova::Log::formatStringMessage("%s %s: %s", what, path.c_str(),
                                                                  error.message().c_str()),
                               Kestrova::kErrorCode);
}

// Swaps two paths in one step, so the target is never missing or half there.
bool exchange(const std::string& a, const std::string& b)
{
#ifdef SYS_renameat2
    return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
                     2 /* RENAME_EXCHANGE */) == 0;
#else
    (void)a;
    (void)b;
    return false;
#endif
}
} // namespace

Kestrova::Filesystem::path partialCopyPath(const Kestrova::Filesystem::path& target)
{
    return Kestrova::Filesystem::path(target.string() + ".partial");
}

void copyBundleIfNewer(const Kestrova::Filesystem::path& source,
                       const Kestrova::Filesystem::path& target)
{
    if (source.string() == target.string())
        return;

    std::error_code error;
    const auto partial = partialCopyPath(target).string();
    stdfs::remove_all(partial, error);
    if (error)
        fail("cannot remove the unfinished copy", partial, error);

    if (Kestrova::Filesystem::exists(target))
    {
        const OstrelCore::Version current = Core::getFileVersion(source);
        const OstrelCore::Version installed = Core::getFileVersion(target);
        if (!(installed < current))
            return;
    }

    stdfs::create_directories(stdfs::path(target.string()).parent_path(), error);
    error.clear();
    // Links are copied as links and file modes are kept: the copy must run as the original.
    stdfs::copy(source.string(), partial,
                stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks, error);
    if (error)
    {
        std::error_code ignored;
        stdfs::remove_all(partial, ignored);
        fail("cannot copy the bundle to", partial, error);
    }

    if (Kestrova::Filesystem::exists(target) && exchange(partial, target.string()))
    {
        stdfs::remove_all(partial, error); // the old bundle, now under the temporary name
        return;
    }
    stdfs::remove_all(target.string(), error);
    if (error)
        fail("cannot remove the old bundle", target.string(), error);
    stdfs::rename(partial, target.string(), error);
    if (error)
        fail("cannot put the new bundle in place at", target.string(), error);
}
} // namespace OnlineInstaller
