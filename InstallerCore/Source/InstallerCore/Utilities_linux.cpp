/*
 * Linux forms of the unzip and path helpers. Unpacking runs in-process through unpackZip, and the
 * bundle path is derived from the running executable's path.
 */
#include "InstallerCore/Utilities.h"

#include "InstallerCore/ZipExtract.h"

#include <Kestrova/ExecutablePath.h>

namespace OnlineInstaller::Core
{
int unzipBundle(const Kestrova::Filesystem::path& archive, const Kestrova::Filesystem::path& folder,
                const std::atomic<bool>* cancel)
{
    // Only the status in unpackZip's result is passed on; the rest of the result is dropped.
    return unpackZip(archive.string(), folder.string(), cancel).status;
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
