#pragma once

#include <Kestrova/Filesystem.h>
#include <OstrelCore/Version.h>

#include <atomic>

namespace OnlineInstaller::Core
{
// Unpacks archive into folder with "/usr/bin/unzip" (the folder as working folder) and
// returns the tool's exit status; 0 is success. Never throws; a tool that cannot be
// started or is killed gives a non-zero status. The tool runs in a process group of its
// own and is killed when this program ends for any reason; once *cancel turns true it is
// killed and the call returns promptly with a non-zero status.
[[nodiscard]] int unzipBundle(const Kestrova::Filesystem::path& archive,
                              const Kestrova::Filesystem::path& folder,
                              const std::atomic<bool>* cancel = nullptr);

// The CFBundleVersion of the bundle's Contents/Info.plist over 0.0.0.0; 0.0.0.0 when there
// is none. Throws std::invalid_argument / std::out_of_range for an unreadable number.
OstrelCore::Version getFileVersion(const Kestrova::Filesystem::path& bundle);

// The running program's file, links resolved; empty when the system cannot tell.
Kestrova::Filesystem::path currentExecutablePath();

// The running application's bundle folder (see bundlePathForExecutable).
Kestrova::Filesystem::path currentBundlePath();

// The bundle folder X.app for an executable at X.app/Contents/MacOS/<name>; for any other
// executable its own folder.
Kestrova::Filesystem::path bundlePathForExecutable(const Kestrova::Filesystem::path& executable);
} // namespace OnlineInstaller::Core
