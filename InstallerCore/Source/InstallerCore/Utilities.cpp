/*
 * Path and version helpers. They read a bundle's CFBundleVersion and map an executable's path back
 * to its enclosing X.app bundle folder. Paths are split as text on '/', with no filesystem access.
 */
#include "InstallerCore/Utilities.h"

#include <OstrelCore/ProcessPlatform.h>

namespace OnlineInstaller::Core
{
namespace
{
// Splits off the last component: {folder, name}. The folder of "/x" is "/", of "x" is "".
std::pair<std::string, std::string> splitLast(const std::string& text)
{
    const auto slash = text.rfind('/');
    if (slash == std::string::npos)
        return {std::string(), text};
    return {slash == 0 ? std::string("/") : text.substr(0, slash), text.substr(slash + 1)};
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
} // namespace

OstrelCore::Version getFileVersion(const Kestrova::Filesystem::path& bundle)
{
    OstrelCore::Version version;
    // An absent key gives the empty text, which, as the header states, leaves the version at
    // 0.0.0.0.
    version = OstrelCore::Bundle::infoString(bundle, "CFBundleVersion").value_or("");
    return version;
}

Kestrova::Filesystem::path bundlePathForExecutable(const Kestrova::Filesystem::path& executable)
{
    // Takes off three components. For "/A/X.app/Contents/MacOS/x", macOS is "MacOS", contents is
    // "Contents" and bundleName is "X.app", so "/A/X.app" is returned.
    const auto [macOSFolder, name] = splitLast(executable.string());
    const auto [contentsFolder, macOS] = splitLast(macOSFolder);
    const auto [bundleFolder, contents] = splitLast(contentsFolder);
    const auto bundleName = splitLast(bundleFolder).second;
    // The size check refuses a bundle named only ".app". Any mismatch falls back to the
    // executable's own folder.
    if (macOS == "MacOS" && contents == "Contents" && endsWith(bundleName, ".app") &&
        bundleName.size() > 4)
        return bundleFolder;
    return macOSFolder;
}
} // namespace OnlineInstaller::Core
