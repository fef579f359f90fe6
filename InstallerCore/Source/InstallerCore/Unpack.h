#pragma once

// The step between download and launch: unpack the archive into a private folder beside
// it, check the installer found there and hold its program open, so that what is started
// is exactly the file the check read.

#include "InstallerCore/ZipExtract.h"

#include <Kestrova/Filesystem.h>
#include <OstrelCore/CodeSignature.h>
#include <OstrelCore/FileHandle.h>
#include <OstrelCore/Process.h>
#include <OstrelCore/Version.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

namespace OnlineInstaller::Core
{
inline constexpr const char* installerAppName = "Halvium Ostrel Installer.app";

// The installer found in the unpack folder, verified.
struct VerifiedInstaller
{
    Kestrova::Filesystem::path appPath;
    // The program as the check read it, and the path it is started under; empty when the
    // archive holds no installer (the launch then fails as for a missing bundle).
    OstrelCore::FileHandle program;
    std::string programPath;
    // The program's sealed digest, checked once more from the held file right before the
    // start.
    std::string programSha256;

    // The program to start, as the launch takes it.
    OstrelCore::Process::OpenedProgram openedProgram() const
    {
        return OstrelCore::Process::OpenedProgram{program.get(), programPath, programSha256};
    }
};

// The unpack folder for an archive: "zip" beside it.
Kestrova::Filesystem::path unpackFolderFor(const Kestrova::Filesystem::path& archive);

// Removes whatever stands at folder (a link as a link, never followed; folders without
// write permission are given it first) and makes it afresh, private to the user (0700).
// The folder's parent must not be a link either. Throws FlowError (unpackFolder) with the
// cause.
void prepareUnpackFolder(const Kestrova::Filesystem::path& folder);

// Removes the unpack folder with whatever is in it, never following a link. Throws FlowError
// (unpackFolder) with the cause.
void discardUnpackFolder(const Kestrova::Filesystem::path& folder);

// Takes group and other write permission from everything under folder, never through a
// link. Throws FlowError (unpackFolder) with the cause.
void restrictUnpackedFiles(const Kestrova::Filesystem::path& folder);

// The bundle's Contents/Info.plist as it stands, reached without following any link and
// only when it is a regular file of at most maxBytes; nothing otherwise.
std::optional<std::string> readInfoPlistNoLinks(const Kestrova::Filesystem::path& appPath,
                                                size_t maxBytes);

// Refuses (FlowError, installerTooOld) a version below floor; an empty floor allows any.
// floor is a version text as OstrelCore::Version reads it.
void checkInstallerVersion(const OstrelCore::Version& version, const std::string& floor);

// Verifies the installer at appPath against publicKeyPem and holds its program open, then
// checks its version against floor. A missing installer gives an empty program; anything
// else that fails throws FlowError (badSignature, installerTooOld). Files *known holds are
// taken with their recorded digests instead of being read.
VerifiedInstaller verifyInstaller(const Kestrova::Filesystem::path& appPath,
                                  const std::string& publicKeyPem, const std::string& floor,
                                  const std::atomic<bool>* cancel = nullptr,
                                  const OstrelCore::CodeSignature::KnownDigests* known = nullptr);

// Unpacks archive into folder, hashing as it writes. A failure throws FlowError with
// "installer unzip failed with status code %d" and what stopped it: damagedArchive for a
// fault of the archive, diskSpace or unpackFolder for one of the folder.
void unpackArchive(const Kestrova::Filesystem::path& archive,
                   const Kestrova::Filesystem::path& folder, const std::atomic<bool>* cancel,
                   UnpackedFiles& unpacked);

// The key and the oldest version an installer is checked against.
struct InstallerCheck
{
    std::string publicKeyPem;
    std::string versionFloor;
};

// The build's own: its signing key and version floor.
InstallerCheck buildInstallerCheck();

// The whole step once the archive is whole: prepare the unpack folder, refuse an archive
// whose unpacked size does not fit, unpack (see unpackArchive), restrict the unpacked files,
// verify the installer from the digests taken while unpacking. *cancel stops it early.
VerifiedInstaller unpackAndVerify(const Kestrova::Filesystem::path& archive,
                                  const std::atomic<bool>* cancel = nullptr);
VerifiedInstaller unpackAndVerify(const Kestrova::Filesystem::path& archive,
                                  const InstallerCheck& check, const std::atomic<bool>* cancel);

// The same step, begun while the archive arrives: entries are unpacked as their bytes come
// in (see followZip); once the archive is whole, its directory is checked against them and
// they get their final form (settleFollowedZip), and the installer is verified. An archive
// whose directory disagrees is refused as damaged, and the folder is discarded. When the
// transfer starts the file again, the unpack begins anew; an archive it cannot follow is
// unpacked once whole, by unpackAndVerify. Throws FlowError as unpackAndVerify does; when
// the transfer fails or the step is stopped (feed.stop(), *cancel), throws FlowError with the
// cause "other" and no records, for nobody to show.
VerifiedInstaller unpackWhileArriving(const Kestrova::Filesystem::path& archive, ArchiveFeed& feed,
                                      const InstallerCheck& check, const std::atomic<bool>* cancel);
} // namespace OnlineInstaller::Core
