#pragma once

#include <Kestrova/Filesystem.h>
#include <OstrelCore/Version.h>

#include <atomic>

namespace OnlineInstaller::Core
{
// Unpacks archive into folder, keeping the archive's inner folder structure, and returns 0,
// or unzip's exit status for what stopped it (see UnzipStatus in ZipArchive.h). Never
// throws. The unpack runs in this program (see unpackZip); once *cancel turns true it stops
// between blocks and returns 80 promptly.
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
