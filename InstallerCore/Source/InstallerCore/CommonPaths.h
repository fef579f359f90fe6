#pragma once

#include <Kestrova/Filesystem.h>

namespace OnlineInstaller::Core::CommonPaths::Installer
{
// ~/Library/Caches/Kestrova/Installer, created (with the maker's cache folder) when missing.
Kestrova::Filesystem::path tempDir();
} // namespace OnlineInstaller::Core::CommonPaths::Installer
