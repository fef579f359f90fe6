#pragma once

#include <Kestrova/Filesystem.h>

namespace OnlineInstaller
{
// Puts a copy of the bundle at source into target when target is missing or holds an
// older version; never copies a bundle onto itself. The copy is made beside the target and
// moved into place only once complete, so an interrupted copy never passes for a good one;
// what an interrupted earlier copy left behind is removed first. Throws on failure.
void copyBundleIfNewer(const Kestrova::Filesystem::path& source,
                       const Kestrova::Filesystem::path& target);

// The folder an unfinished copy into target is built in.
Kestrova::Filesystem::path partialCopyPath(const Kestrova::Filesystem::path& target);
} // namespace OnlineInstaller
