#pragma once

#include <Kestrova/Filesystem.h>

#include <optional>

namespace OnlineInstaller
{
// The bundle X.app that the program file executable belongs to: only when it sits at
// X.app/Contents/MacOS/<name> and X.app/Contents/Info.plist is a file that names <name> as
// the bundle's program. A program file started on its own has no bundle: its folder may be
// anything (the Downloads folder, the home folder) and is never to be copied.
std::optional<Kestrova::Filesystem::path>
bundleOfExecutable(const Kestrova::Filesystem::path& executable);

// Puts a copy of the bundle at source into target when target is missing or holds an
// older version, or one that cannot be read (a broken copy is repaired). Never copies a
// bundle onto itself, nor into a place inside itself. The copy is made beside the target and
// moved into place only once complete, so an interrupted copy never passes for a good one;
// what an interrupted earlier copy left behind is removed first. Throws on failure.
void copyBundleIfNewer(const Kestrova::Filesystem::path& source,
                       const Kestrova::Filesystem::path& target);

// The folder an unfinished copy into target is built in.
Kestrova::Filesystem::path partialCopyPath(const Kestrova::Filesystem::path& target);
} // namespace OnlineInstaller
