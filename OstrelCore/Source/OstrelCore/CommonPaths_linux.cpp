/*
 * Finds the current user's home folder and builds the application's cache and support folders
 * under it, creating each folder on first use. tempDir takes the home from nsHomeDirectory, which
 * prefers HOME and never fails. baseDir reads only the user database and throws when it has no
 * entry.
 */
#include "OstrelCore/CommonPaths.h"

#include <Kestrova/CException.h>
#include <Kestrova/Log.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace OstrelCore::CommonPaths
{
namespace Native
{
std::string nsHomeDirectory()
{
    // HOME first, as the desktop's own notion of the user's home; then the user database.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        return home;
    // Reached when HOME is unset or empty; "/" is the last resort, so callers always get a path.
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return "/";
}
} // namespace Native

namespace
{
// Used by both folder functions; create_directories also makes every missing parent, so a fresh
// home gains Library/Caches and the rest in one call.
Kestrova::Filesystem::path ensureFolder(Kestrova::Filesystem::path folder)
{
    if (!Kestrova::Filesystem::exists(folder))
        Kestrova::Filesystem::create_directories(folder);
    return folder;
}
} // namespace

Kestrova::Filesystem::path tempDir()
{
    const Kestrova::Filesystem::path home(Native::nsHomeDirectory());
    return ensureFolder(home / "Library" / "Caches" / "Kestrova");
}

namespace HalviumOstrel
{
Kestrova::Filesystem::path baseDir()
{
    // Unlike tempDir, HOME is ignored here, so the folder follows the account rather than the
    // environment.
    const uid_t uid = ::getuid();
    const passwd* entry = ::getpwuid(uid);
    if (entry == nullptr || entry->pw_dir == nullptr)
        throw Kestrova::CException(
            Kestrova::Log::formatStringMessage("Could not retrieve home directory for user %d",
                                               static_cast<int>(uid)),
            Kestrova::kErrorCode);
    const Kestrova::Filesystem::path home(entry->pw_dir);
    return ensureFolder(home / "Library" / "Application Support" / "Kestrova" / "Halvium Ostrel");
}
} // namespace HalviumOstrel
} // namespace OstrelCore::CommonPaths
