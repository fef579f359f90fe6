#include "InstallerCore/Unpack.h"

#include "InstallerCore/FailureCause.h"
#include "InstallerCore/RetryPolicy.h"
#include "InstallerCore/Utilities.h"
#include "InstallerCore/ZipDirectory.h"

#include <Kestrova/Log.h>
#include <OstrelBuildSettings.h>
#include <OstrelCore/CodeSignature.h>
#include <OstrelCore/ProcessPlatform.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace OnlineInstaller::Core
{
namespace
{
constexpr const char* infoPlistPath = "Contents/Info.plist";
// As the bundle utilities' own limit on an information dictionary.
constexpr size_t maxPlistBytes = 1 << 20;

// As the unpack after the download: four times the largest archive.
std::int64_t unpackedLimit()
{
    return 4 * buildArchiveLimit();
}

[[noreturn]] void refuse(const std::string& reason, FailureKind kind)
{
    FailureCause cause;
    cause.kind = kind;
    throw FlowError(
        Kestrova::Log::formatStringMessage("installer failed verification: %s", reason.c_str()),
        cause);
}

// The program named by a bundle's Info.plist text, if it names one that can be in the
// bundle.
std::optional<std::string> programName(const std::string& appPath, const std::string& plist)
{
    return OstrelCore::Bundle::executableName(
        appPath, OstrelCore::Bundle::infoStringFromText(plist, "CFBundleExecutable"));
}
// Throws the FlowError for a failed unpack: the check's own cause for a link it would refuse
// in the installer, else "installer unzip failed with status code N".
[[noreturn]] void refuseUnpack(const ZipFailure& failed);
} // namespace

Kestrova::Filesystem::path unpackFolderFor(const Kestrova::Filesystem::path& archive)
{
    const auto& text = archive.string();
    const auto slash = text.rfind('/');
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : text.substr(0, slash);
    return Kestrova::Filesystem::path(parent) / "zip";
}

void checkInstallerVersion(const OstrelCore::Version& version, const std::string& floor)
{
    if (floor.empty())
        return;
    OstrelCore::Version oldest;
    oldest = floor;
    if (version < oldest)
    {
        FailureCause cause;
        cause.kind = FailureKind::installerTooOld;
        throw FlowError(Kestrova::Log::formatStringMessage(
                            "installer version %s is older than the oldest allowed, %s",
                            version.toString().c_str(), oldest.toString().c_str()),
                        cause);
    }
}

VerifiedInstaller verifyInstaller(const Kestrova::Filesystem::path& appPath,
                                  const std::string& publicKeyPem, const std::string& floor,
                                  const std::atomic<bool>* cancel,
                                  const OstrelCore::CodeSignature::KnownDigests* known)
{
    VerifiedInstaller installer;
    installer.appPath = appPath;
    const std::string& app = appPath.string();

    // Nothing at all: there is nothing to check or start, and the launch says so. Anything
    // else, a link included, goes through the check.
    struct stat st
    {
    };
    if (::lstat(app.c_str(), &st) != 0 && errno == ENOENT)
        return installer;
    if (publicKeyPem.empty())
        refuse("no signing key is built in", FailureKind::badSignature);

    // The program to hold is named by the Info.plist, which is itself checked: read it here
    // to know the name, then again from the file the check held.
    const auto unverifiedName =
        programName(app, readInfoPlistNoLinks(appPath, maxPlistBytes).value_or(""));

    std::vector<OstrelCore::CodeSignature::HeldFile> hold(2);
    hold[0].path = infoPlistPath;
    if (unverifiedName)
        hold[1].path = "Contents/MacOS/" + *unverifiedName;
    const auto verdict =
        OstrelCore::CodeSignature::verifyBundle(app, publicKeyPem, cancel, &hold, known);
    if (!verdict.valid)
        refuse(verdict.reason, FailureKind::badSignature);

    const std::string plist = hold[0].file
                                  ? OstrelCore::readFromStart(hold[0].file.get(), maxPlistBytes + 1)
                                  : std::string();
    if (programName(app, plist) != unverifiedName)
        refuse("Info.plist changed while being checked", FailureKind::badSignature);

    if (!floor.empty())
    {
        OstrelCore::Version version;
        const auto text = OstrelCore::Bundle::infoStringFromText(plist, "CFBundleVersion");
        try
        {
            version = text.value_or("");
        }
        catch (const std::exception&)
        {
            // An unreadable version is no version (a failed assignment leaves it at zero):
            // below any floor.
        }
        checkInstallerVersion(version, floor);
    }

    // As for any launch of a bundle: without an Info.plist there is no bundle to start.
    if (hold[0].file && unverifiedName && hold[1].file)
    {
        installer.program = std::move(hold[1].file);
        installer.programPath = (appPath / "Contents" / "MacOS" / *unverifiedName).string();
        installer.programSha256 = hold[1].sha256;
    }
    return installer;
}

void unpackArchive(const Kestrova::Filesystem::path& archive,
                   const Kestrova::Filesystem::path& folder, const std::atomic<bool>* cancel,
                   UnpackedFiles& unpacked)
{
    const auto failed = unpackZip(archive.string(), folder.string(), cancel, &unpacked);
    if (failed)
        refuseUnpack(failed);
}

namespace
{
void refuseUnpack(const ZipFailure& failed)
{
    // A link the seal would refuse in the installer is refused as the check refuses it.
    const std::string app = installerAppName;
    if (failed.refusedLink == app)
        refuse("bundle is a symbolic link", FailureKind::badSignature);
    if (failed.refusedLink.rfind(app + "/", 0) == 0)
        refuse(std::string(failed.absoluteLink ? "symbolic link is absolute: "
                                               : "symbolic link leaves the bundle: ") +
                   OstrelCore::CodeSignature::Native::displayPath(
                       failed.refusedLink.substr(app.size() + 1)),
               FailureKind::badSignature);
    FailureCause cause;
    // A full disk or an unwritable folder is no fault of the archive: fetching it again would
    // not help.
    cause.kind = !failed.inFolder                         ? FailureKind::damagedArchive
                 : failed.status == UnzipStatus::diskFull ? FailureKind::diskSpace
                                                          : FailureKind::unpackFolder;
    throw FlowError(
        Kestrova::Log::formatStringMessage("installer unzip failed with status code %d (%s)",
                                           failed.status, failed.reason.c_str()),
        cause);
}
} // namespace

InstallerCheck buildInstallerCheck()
{
    return InstallerCheck{OstrelBuild::signingPublicKeyPem, OstrelBuild::minInstallerVersion};
}

VerifiedInstaller unpackAndVerify(const Kestrova::Filesystem::path& archive,
                                  const std::atomic<bool>* cancel)
{
    return unpackAndVerify(archive, buildInstallerCheck(), cancel);
}

namespace
{
// The whole archive into a folder made afresh; a zip bomb is refused before a byte of it is
// written.
void unpackWhole(const Kestrova::Filesystem::path& archive,
                 const Kestrova::Filesystem::path& folder, const std::atomic<bool>* cancel,
                 UnpackedFiles& unpacked)
{
    prepareUnpackFolder(folder);
    checkArchiveFits(archive.string(), folder.string(), unpackedLimit(),
                     NetworkPolicy().spareBytes);
    unpackArchive(archive, folder, cancel, unpacked);
}
} // namespace

VerifiedInstaller unpackAndVerify(const Kestrova::Filesystem::path& archive,
                                  const InstallerCheck& check, const std::atomic<bool>* cancel)
{
    const auto folder = unpackFolderFor(archive);
    UnpackedFiles unpacked;
    unpackWhole(archive, folder, cancel, unpacked);
    restrictUnpackedFiles(folder);

    return verifyInstaller(folder / installerAppName, check.publicKeyPem, check.versionFloor,
                           cancel, &unpacked);
}

VerifiedInstaller unpackWhileArriving(const Kestrova::Filesystem::path& archive, ArchiveFeed& feed,
                                      const InstallerCheck& check, const std::atomic<bool>* cancel)
{
    const auto folder = unpackFolderFor(archive);
    const auto stopped = []
    {
        return FlowError("the unpack was stopped", FailureCause{FailureKind::other});
    };

    for (std::uint64_t generation = feed.generation();; generation = feed.generation())
    {
        prepareUnpackFolder(folder);
        UnpackedFiles unpacked;
        const auto followed =
            followZip(feed, generation, folder.string(), unpackedLimit(), cancel, unpacked);
        using Outcome = FollowedUnpack::Outcome;
        if (followed.outcome == Outcome::restart)
        {
            spdlog::debug("the archive's download started again: unpacking it afresh");
            continue;
        }
        if (followed.outcome == Outcome::stopped)
            throw stopped();

        std::uint64_t size = 0;
        std::shared_ptr<OstrelCore::FileHandle> file;
        if (!feed.waitForWhole(generation, &size, &file))
        {
            if (feed.generation() != generation && !feed.isStopped() &&
                !(cancel != nullptr && cancel->load()))
                continue;
            throw stopped();
        }
        try
        {
            if (followed.outcome == Outcome::fallback)
            {
                spdlog::debug("the archive is unpacked once it is whole: {}", followed.reason);
                unpacked = UnpackedFiles();
                unpackWhole(archive, folder, cancel, unpacked);
            }
            else if (const auto failed = settleFollowedZip(file->get(), size, folder.string(),
                                                           followed, unpacked, cancel))
            {
                refuseUnpack(failed);
            }
        }
        catch (const FlowError& e)
        {
            // Nothing of an archive refused stays behind.
            if (e.cause().kind == FailureKind::damagedArchive ||
                e.cause().kind == FailureKind::badSignature)
                discardUnpackFolder(folder);
            throw;
        }
        restrictUnpackedFiles(folder);
        return verifyInstaller(folder / installerAppName, check.publicKeyPem, check.versionFloor,
                               cancel, &unpacked);
    }
}
} // namespace OnlineInstaller::Core
