#pragma once

#include <Kestrova/Filesystem.h>

#include <string>

namespace OstrelCore::CommonPaths
{
namespace Native
{
// The current user's home folder as text; never fails.
std::string nsHomeDirectory();
} // namespace Native

// ~/Library/Caches/Kestrova, created when missing.
Kestrova::Filesystem::path tempDir();

namespace HalviumOstrel
{
// ~/Library/Application Support/Kestrova/Halvium Ostrel (home from the user database),
// created when missing. Throws Kestrova::CException when the home folder is unknown.
Kestrova::Filesystem::path baseDir();
} // namespace HalviumOstrel
} // namespace OstrelCore::CommonPaths
