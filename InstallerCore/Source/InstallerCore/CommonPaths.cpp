/*
 * Returns the Installer subfolder of the shared temp folder, creating it and any missing parents
 * when absent.
 */
#include "InstallerCore/CommonPaths.h"

#include <OstrelCore/CommonPaths.h>

namespace OnlineInstaller::Core::CommonPaths::Installer
{
Kestrova::Filesystem::path tempDir()
{
    auto folder = OstrelCore::CommonPaths::tempDir() / "Installer";
    if (!Kestrova::Filesystem::exists(folder))
        Kestrova::Filesystem::create_directories(folder);
    return folder;
}
} // namespace OnlineInstaller::Core::CommonPaths::Installer
