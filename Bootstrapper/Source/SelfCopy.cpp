#include "SelfCopy.h"

#include <InstallerCore/Utilities.h>
#include <Kestrova/CException.h>
#include <Kestrova/Log.h>
#include <OstrelCore/ProcessPlatform.h>
#include <OstrelCore/Version.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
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
// The path with links, "." and ".." resolved as far as it exists, as text.
std::string resolved(const std::string& path)
{
    std::error_code error;
    auto result = stdfs::weakly_canonical(path, error);
    return error ? path : result.lexically_normal().string();
}

bool isInside(const std::string& path, const std::string& folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (folder.back() == '/' || path[folder.size()] == '/');
}

// A copy whose version cannot be read is broken; it counts as older so that it is replaced.
bool installedIsOlder(const Kestrova::Filesystem::path& target, const OstrelCore::Version& current)
{
    try
    {
        return Core::getFileVersion(target) < current;
    }
    catch (const std::invalid_argument&)
    {
        return true;
    }
    catch (const std::out_of_range&)
    {
        return true;
    }
}
} // namespace

std::optional<Kestrova::Filesystem::path>
bundleOfExecutable(const Kestrova::Filesystem::path& executable)
{
    const stdfs::path file(executable.string());
    const auto bundle = Core::bundlePathForExecutable(executable);
    if (bundle.string() == file.parent_path().string())
        return std::nullopt; // not at X.app/Contents/MacOS/<name>

    std::error_code error;
    if (!stdfs::is_regular_file(stdfs::path(bundle.string()) / "Contents" / "Info.plist", error))
        return std::nullopt;
    if (OstrelCore::Bundle::infoString(bundle, "CFBundleExecutable") != file.filename().string())
        return std::nullopt;
    return bundle;
}

Kestrova::Filesystem::path partialCopyPath(const Kestrova::Filesystem::path& target)
{
    return Kestrova::Filesystem::path(target.string() + ".partial");
}

void copyBundleIfNewer(const Kestrova::Filesystem::path& source,
                       const Kestrova::Filesystem::path& target)
{
    if (source.string() == target.string())
        return;
    // Compared once more with links resolved: the same bundle reached by another name is
    // no reason to copy, and a target inside the source would be copied into itself over
    // and over until the path grows too long.
    const auto realSource = resolved(source.string()), realTarget = resolved(target.string());
    if (realSource == realTarget)
        return;
    if (isInside(realTarget, realSource))
        throw Kestrova::CException(
            Kestrova::Log::formatStringMessage("cannot copy %s into %s, a place inside itself",
                                               source.c_str(), target.c_str()),
            Kestrova::kErrorCode);

    std::error_code error;
    const auto partial = partialCopyPath(target).string();
    stdfs::remove_all(partial, error);
    if (error)
        fail("cannot remove the unfinished copy", partial, error);

    if (Kestrova::Filesystem::exists(target))
    {
        const OstrelCore::Version current = Core::getFileVersion(source);
        if (!installedIsOlder(target, current))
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
