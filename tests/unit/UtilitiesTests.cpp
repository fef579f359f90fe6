/*
 * Tests the installer's utilities through googletest: reading a bundle's version from its
 * Info.plist, finding the bundle path of an executable, and unpacking zip archives both whole and
 * while they arrive. Most fixtures own a TestSupport::TempDir. They build archives with zip or
 * python3 through std::system, then check the unpacked tree with JUCE's directory iterator and
 * lstat. HostileArchive makes its archives once per suite with a helper script and shares them
 * through a static pointer that SetUpTestSuite fills and TearDownTestSuite frees. ValidArchive
 * reuses the Unzip fixture, so Unzip's SetUp runs before each valid case writes its own archive.
 */
#include <InstallerCore/FailureCause.h>
#include <InstallerCore/Unpack.h>
#include <InstallerCore/Utilities.h>
#include <InstallerCore/ZipExtract.h>
#include <OstrelCore/CodeSignature.h>
#include <OstrelCore/FileHandle.h>

#include <ArchiveArrival.h>
#include <TempDir.h>
#include <TestSupport.h>

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using Kestrova::Filesystem::path;
using OnlineInstaller::Core::getFileVersion;
using OnlineInstaller::Core::unzipBundle;
using OstrelCore::Version;

namespace
{
using TestSupport::infoPlist;

// The unpack step begun while archive arrives (the bytes of the file at archivePath, which
// the arrival writes anew), with no signing key: what it throws, or "" when the unpack went
// through and only the check failed for want of a key.
std::string unpackWhileArriving(const std::string& archivePath, const std::string& bytes)
{
    // Declared before the arrival, the feed is destroyed after it; the same feed is handed to the
    // arrival, which writes the bytes, and to the unpack, which follows them.
    OnlineInstaller::Core::ArchiveFeed feed;
    TestSupport::ArchiveArrival arrival(feed, archivePath);
    arrival.bring(bytes);
    try
    {
        // Without an installer in the archive there is nothing to check.
        (void)OnlineInstaller::Core::unpackWhileArriving(archivePath, feed, {}, nullptr);
        // A clean return counts the same as the expected missing-key error below.
        return "";
    }
    catch (const OnlineInstaller::Core::FlowError& e)
    {
        const std::string what = e.what();
        // The missing-key error is where a successful unpack ends here, so it maps to "" like a
        // clean return; any other message goes back for the caller to match.
        return what.find("no signing key is built in") != std::string::npos ? "" : what;
    }
}

// One getFileVersion case: name becomes the gtest case name through the lambda at the
// instantiation, and a default Version as expected means no version is found.
struct PlistCase
{
    std::string name;
    std::string infoPlist; // empty: no Info.plist at all
    Version expected;
};

class FileVersion : public ::testing::TestWithParam<PlistCase>
{
protected:
    // A fresh folder for each case, so bundles from earlier cases never leak in.
    TestSupport::TempDir dir;
};

TEST_P(FileVersion, ReadsCFBundleVersionOverZero)
{
    // Only Contents is made, because the version comes from Contents/Info.plist, which the
    // NoInfoPlist case leaves out.
    const auto bundle = dir / "Inst.app";
    ::mkdir(bundle.c_str(), 0755);
    ::mkdir((bundle + "/Contents").c_str(), 0755);
    // An empty infoPlist means the file is not written at all, not written empty.
    if (!GetParam().infoPlist.empty())
        TestSupport::writeFile(bundle + "/Contents/Info.plist", GetParam().infoPlist);
    EXPECT_EQ(getFileVersion(bundle), GetParam().expected);
}

// Every case that finds no usable CFBundleVersion expects Version{} rather than an error. These
// are a missing key, a non-string value, a key only in a nested dict, broken or non-XML text, and
// no file. The Entities case expects XML character references in both key and value to be resolved
// before matching.
INSTANTIATE_TEST_SUITE_P(
    Plists, FileVersion,
    ::testing::Values(
        PlistCase{"Full",
                  infoPlist("<key>CFBundleExecutable</key><string>Inst</string>\n"
                            "<key>CFBundleVersion</key><string>3.0.0.35</string>\n"),
                  {3, 0, 0, 35}},
        PlistCase{"Short",
                  infoPlist("<key>CFBundleVersion</key>\n  <string>3.1</string>\n"),
                  {3, 1, 0, 0}},
        // A value that merely reads "CFBundleVersion" is not the key.
        PlistCase{"KeyTextAsValue",
                  infoPlist("<key>CFBundleName</key><string>CFBundleVersion</string>\n"
                            "<key>Other</key><string>9.9</string>\n"
                            "<key>CFBundleVersion</key><string>2.5</string>\n"),
                  {2, 5, 0, 0}},
        PlistCase{"Entities",
                  infoPlist("<key>CFBundle&#86;ersion</key><string>4&#46;2</string>\n"),
                  {4, 2, 0, 0}},
        PlistCase{
            "NoKey", infoPlist("<key>CFBundleShortVersionString</key><string>3.1</string>\n"), {}},
        PlistCase{"NotAString", infoPlist("<key>CFBundleVersion</key><integer>3</integer>\n"), {}},
        PlistCase{"OnlyInNestedDict",
                  infoPlist("<key>Inner</key><dict><key>CFBundleVersion</key>"
                            "<string>3.1</string></dict>\n"),
                  {}},
        PlistCase{"BrokenXml", "<plist><dict><key>CFBundleVersion</key><string>3.1</string>", {}},
        PlistCase{"NotXml", "CFBundleVersion = 3.1", {}}, PlistCase{"NoInfoPlist", "", {}}),
    [](const auto& info) { return info.param.name; });

// Unlike the parameterized cases, a CFBundleVersion string with a non-numeric piece propagates
// std::invalid_argument instead of giving zero; only a missing bundle gives zero here.
TEST(FileVersionErrors, MissingBundleIsZeroAndBadNumbersThrow)
{
    TestSupport::TempDir dir;
    EXPECT_EQ(getFileVersion(dir / "None.app"), Version());

    const auto bundle = dir / "Inst.app";
    ::mkdir(bundle.c_str(), 0755);
    ::mkdir((bundle + "/Contents").c_str(), 0755);
    TestSupport::writeFile(bundle + "/Contents/Info.plist",
                           infoPlist("<key>CFBundleVersion</key><string>a.1</string>\n"));
    EXPECT_THROW(getFileVersion(bundle), std::invalid_argument);
}

// An executable path and the bundle path expected for it.
struct ExecutableCase
{
    std::string executable;
    std::string bundle;
};

class BundlePath : public ::testing::TestWithParam<ExecutableCase>
{
};

// The three-level climb applies only to the .app/Contents/MacOS shape: /X.app/Contents/MacOS/x
// gives /X.app, while /opt/bin/tool just gives its parent, /opt/bin.
TEST_P(BundlePath, ThreeLevelsUpOnlyInsideAnAppBundle)
{
    EXPECT_EQ(OnlineInstaller::Core::bundlePathForExecutable(GetParam().executable).string(),
              GetParam().bundle);
}

// Each of the last three cases breaks one part of the shape: the folder does not end in .app,
// Resources stands in for MacOS, or Other stands in for Contents. Each of them therefore falls
// back to the parent folder.
INSTANTIATE_TEST_SUITE_P(
    Executables, BundlePath,
    ::testing::Values(ExecutableCase{"/Apps/Halvium Ostrel.app/Contents/MacOS/Bootstrapper",
                                     "/Apps/Halvium Ostrel.app"},
                      ExecutableCase{"/X.app/Contents/MacOS/x", "/X.app"},
                      ExecutableCase{"/opt/bin/tool", "/opt/bin"}, ExecutableCase{"/tool", "/"},
                      ExecutableCase{"/Apps/X/Contents/MacOS/x", "/Apps/X/Contents/MacOS"},
                      ExecutableCase{"/Apps/X.app/Contents/Resources/x",
                                     "/Apps/X.app/Contents/Resources"},
                      ExecutableCase{"/Apps/X.app/Other/MacOS/x", "/Apps/X.app/Other/MacOS"}));

// The test program is expected to sit outside any .app, so currentBundlePath falls back to the
// executable's parent folder as JUCE reports it.
TEST(CurrentBundlePath, TheTestProgramsOwnFolder)
{
    const auto expected = juce::File::getSpecialLocation(juce::File::currentExecutableFile)
                              .getParentDirectory()
                              .getFullPathName()
                              .toStdString();
    EXPECT_EQ(OnlineInstaller::Core::currentBundlePath().string(), expected);
}

// Before each test, builds a source tree with Inst.app/Contents/Info.plist and a file whose name
// holds a space, zips it into bundle.zip, and makes an empty out folder for the unpack.
class Unzip : public ::testing::Test
{
protected:
    TestSupport::TempDir dir;
    // These members initialise in declaration order, so dir must stay declared before them.
    std::string source = dir / "source";
    std::string out = dir / "out";
    std::string archive = dir / "bundle.zip";

    void SetUp() override
    {
        ::mkdir(source.c_str(), 0755);
        ::mkdir(out.c_str(), 0755);
        ::mkdir((source + "/Inst.app").c_str(), 0755);
        ::mkdir((source + "/Inst.app/Contents").c_str(), 0755);
        TestSupport::writeFile(source + "/Inst.app/Contents/Info.plist", "plist");
        TestSupport::writeFile(source + "/top level.txt", "top");
        // Paths are single-quoted so the space in 'top level.txt' and in any temp path survives
        // the shell.
        run("cd '" + source + "' && /usr/bin/zip -qr '" + archive + "' Inst.app 'top level.txt'");
    }

    static void run(const std::string& command)
    {
        // An ASSERT in a helper only returns from run, so the calling test goes on even after the
        // command fails.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    void expectUnpacked() const
    {
        EXPECT_EQ(TestSupport::readFile(out + "/Inst.app/Contents/Info.plist"), "plist");
        EXPECT_EQ(TestSupport::readFile(out + "/top level.txt"), "top");
    }
};

TEST_F(Unzip, UnpacksIntoTheFolderKeepingTheStructure)
{
    // 0 is unzip's status for success.
    EXPECT_EQ(unzipBundle(archive, out), 0);
    expectUnpacked();
}

TEST_F(Unzip, FailuresAreNonZeroStatuses)
{
    // Three separate failures are covered: content that is not a zip, a missing archive, and a
    // missing destination folder.
    const auto notAnArchive = dir / "not.zip";
    TestSupport::writeFile(notAnArchive, "this is not a zip archive");
    EXPECT_NE(unzipBundle(notAnArchive, out), 0);
    EXPECT_NE(unzipBundle(dir / "missing.zip", out), 0);
    EXPECT_NE(unzipBundle(archive, dir / "no such folder"), 0);
}

TEST_F(Unzip, TwoEntriesOfOneNameDoNotWaitForAnAnswer)
{
    const auto duplicates = dir / "duplicates.zip";
    // zipfile warns when it writes a second entry of the same name; -W ignore keeps that warning
    // off the output.
    run("python3 -W ignore -c \"import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    z.writestr('same.txt', 'first')\n"
        "    z.writestr('same.txt', 'second')\n\" '" +
        duplicates + "'");
    // unzip counts the skipped entry as a warning; what matters is that it returns.
    (void)unzipBundle(duplicates, out);
    // The first entry is kept and the second skipped, rather than unzip stopping to ask whether to
    // overwrite.
    EXPECT_EQ(TestSupport::readFile(out + "/same.txt"), "first");
}

// ---- Archives that must not unpack ---------------------------------------------------

struct HostileCase
{
    const char* name; // the archive tests/support/hostile-zips.py writes
    // The unzip-style status the unpack must report for this archive.
    int status;
    const char* reason; // what the reason begins with
};

// Lets gtest print a case by its archive name instead of its raw bytes.
void PrintTo(const HostileCase& value, std::ostream* out)
{
    *out << value.name;
}

class HostileArchive : public ::testing::TestWithParam<HostileCase>
{
protected:
    // Runs once for the whole suite, so the script writes all hostile archives a single time for
    // every case to share.
    static void SetUpTestSuite()
    {
        // Allocated here and freed in TearDownTestSuite, so the folder outlives each single case.
        archives = new TestSupport::TempDir();
        const std::string command = "/usr/bin/python3 '" + std::string(OSTREL_SOURCE_DIR) +
                                    "/tests/support/hostile-zips.py' '" + archives->path() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    static void TearDownTestSuite()
    {
        delete archives;
        archives = nullptr;
    }

    static inline TestSupport::TempDir* archives = nullptr;
    TestSupport::TempDir dir;
    // out sits two levels below dir, so an escaping entry could land in unpack or in the sibling
    // outside folder, both of which the checks watch.
    std::string out = dir / "unpack/zip";
};

// Whatever is in the archive, nothing lands outside the unpack folder, and the unpack stops
// with unzip's status and a reason.
TEST_P(HostileArchive, IsRefusedWithItsCauseAndNothingLeavesTheFolder)
{
    // Mode 0700 for all three folders the test creates.
    ASSERT_EQ(::mkdir((dir / "unpack").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "outside").c_str(), 0700), 0);
    const auto failed =
        OnlineInstaller::Core::unpackZip(archives->path() + "/" + GetParam().name + ".zip", out);
    EXPECT_EQ(failed.status, GetParam().status) << failed.reason;
    // rfind with position 0 is a starts-with test: only the start of the reason has to match.
    EXPECT_EQ(failed.reason.rfind(GetParam().reason, 0), 0u) << failed.reason;
    EXPECT_FALSE(failed.inFolder);

    // Only the unpack folder was written, and in it nothing but files, folders and links.
    for (const auto& entry : juce::RangedDirectoryIterator(juce::File(dir.path()), true, "*",
                                                           juce::File::findFilesAndDirectories))
    {
        const auto path = entry.getFile().getFullPathName().toStdString();
        // The two folders the test made itself are skipped; every other entry must be under out.
        if (path == dir / "unpack" || path == dir / "outside")
            continue;
        EXPECT_EQ(path.rfind(out, 0), 0u) << path;
        struct stat st
        {
        };
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        // No FIFO, device or other special node may have been created.
        EXPECT_TRUE(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) << path;
    }
    // Unpacking into the still-empty outside folder through unzipBundle must give the same status,
    // so both entry points agree.
    EXPECT_EQ(unzipBundle(archives->path() + "/" + GetParam().name + ".zip", dir / "outside"),
              GetParam().status);
}

// Unpacked while it arrives, the archive is refused with the same status and reason, and the
// unpack folder goes with it.
TEST_P(HostileArchive, IsRefusedAlikeWhileArrivingAndItsFolderDiscarded)
{
    // The archive goes in the cache folder; the unpack that follows its arrival writes next to it
    // in cache/zip.
    const std::string archive = dir / "cache/HalviumOstrel.zip";
    ASSERT_EQ(::mkdir((dir / "cache").c_str(), 0700), 0);
    const auto failed = unpackWhileArriving(
        archive, TestSupport::readFile(archives->path() + "/" + GetParam().name + ".zip"));
    // The opening parenthesis is left unclosed, so only the start of the reason must match;
    // ParentName, for example, needs its status number followed by " (unsafe entry name:
    // ../evil.txt".
    const std::string expected = "installer unzip failed with status code " +
                                 std::to_string(GetParam().status) + " (" + GetParam().reason;
    EXPECT_NE(failed.find(expected), std::string::npos) << failed;
    // After a refusal the partial unpack folder is removed.
    EXPECT_FALSE(juce::File(dir / "cache/zip").exists());
    for (const auto& entry : juce::RangedDirectoryIterator(juce::File(dir.path()), true, "*",
                                                           juce::File::findFilesAndDirectories))
    {
        const auto path = entry.getFile().getFullPathName().toStdString();
        // Only the cache folder and the archive should exist; unpack and out are allowed, though
        // this test creates neither.
        EXPECT_TRUE(path == dir / "cache" || path == archive || path == dir / "unpack" ||
                    path == out)
            << path;
    }
}

namespace Status = OnlineInstaller::Core::UnzipStatus;

// The statuses fall into groups. archiveNotFound covers files not read as a zip at all, and
// formatError covers damaged entry data or a size overrun. unsupported covers encryption and
// unknown methods, and severeFormatError covers unsafe names, links, duplicates and structural
// mismatches.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileArchive,
    ::testing::Values(
        HostileCase{"ParentName", Status::severeFormatError, "unsafe entry name: ../evil.txt"},
        HostileCase{"NestedParentName", Status::severeFormatError, "unsafe entry name"},
        HostileCase{"AbsoluteName", Status::severeFormatError, "unsafe entry name"},
        HostileCase{"DotName", Status::severeFormatError, "unsafe entry name"},
        HostileCase{"Backslashes", Status::severeFormatError, "unsafe entry name"},
        HostileCase{"DuplicateFile", Status::severeFormatError, "two entries named same.txt"},
        HostileCase{"FileAndFolderOfOneName", Status::severeFormatError,
                    "an entry leads through a file or link: same"},
        HostileCase{"EscapingLink", Status::severeFormatError, "link leaves the unpack folder: up"},
        HostileCase{"AbsoluteLink", Status::severeFormatError, "link leaves the unpack folder"},
        HostileCase{"FileThroughALink", Status::severeFormatError,
                    "an entry leads through a file or link: l"},
        HostileCase{"Fifo", Status::severeFormatError, "not a file, folder or link: pipe"},
        HostileCase{"CharacterDevice", Status::severeFormatError, "not a file, folder or link"},
        HostileCase{"NotAZip", Status::archiveNotFound, "not a zip archive"},
        HostileCase{"Truncated", Status::archiveNotFound, "not a zip archive"},
        HostileCase{"DirectoryCut", Status::archiveNotFound, "not a zip archive"},
        HostileCase{"BadCrc", Status::formatError, "bad CRC: a.txt"},
        HostileCase{"DamagedDeflate", Status::formatError, "damaged deflate data: a.txt"},
        HostileCase{"BytesOutsideTheEntries", Status::severeFormatError,
                    "bytes outside the entries before the directory"},
        HostileCase{"Encrypted", Status::unsupported, "encrypted entry: a.txt"},
        HostileCase{"UnknownMethod", Status::unsupported, "compression method 12: a.txt"},
        HostileCase{"LocalNameDiffers", Status::severeFormatError,
                    "local header names another entry: a.txt"},
        HostileCase{"OverlappingEntries", Status::severeFormatError, "entries overlap at b.txt"},
        HostileCase{"LongerThanAnnounced", Status::formatError, "longer than announced: a.txt"},
        HostileCase{"EntryMissingFromTheDirectory", Status::severeFormatError,
                    "bytes outside the entries before the directory"},
        HostileCase{"DescriptorDisagreesWithTheDirectory", Status::severeFormatError,
                    "data descriptor disagrees with the directory: a.txt"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// ---- What the unpack writes ------------------------------------------------------------

std::string sha256Of(const std::string& path)
{
    // The FileHandle owns the descriptor; a failed digest becomes "", which then fails the
    // comparison instead of throwing.
    const OstrelCore::FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return OstrelCore::CodeSignature::sha256OfFile(file.get()).value_or("");
}

mode_t modeOf(const std::string& path)
{
    struct stat st
    {
    };
    // lstat reports a link's own mode; 0 on failure fails any mode expectation that follows.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Adds a deflated big.bin of 256 × 20000 = 5,120,000 bytes to the fixture's archive, so the digest
// spans many write chunks.
TEST_F(Unzip, FilesAreKnownByTheDigestTakenWhileWritingUntilTheyChange)
{
    run("python3 -c \"import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'a', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr('big.bin', bytes(range(256)) * 20000)\n\" '" +
        archive + "'");
    OnlineInstaller::Core::UnpackedFiles unpacked;
    // A failure record converts to false when the unpack succeeded.
    ASSERT_FALSE(OnlineInstaller::Core::unpackZip(archive, out, nullptr, &unpacked));
    expectUnpacked();
    // Three files: Info.plist, top level.txt and big.bin; folders get no digest.
    EXPECT_EQ(unpacked.size(), 3u);
    for (const std::string name : {"/Inst.app/Contents/Info.plist", "/top level.txt", "/big.bin"})
    {
        struct stat st
        {
        };
        ASSERT_EQ(::stat((out + name).c_str(), &st), 0);
        // The digest recorded while writing must equal one computed afresh from the file on disk,
        // looked up by the file's stat.
        EXPECT_EQ(unpacked.digestOf(st), sha256Of(out + name)) << name;
    }

    // Rewritten in place, even to the same length: no longer the file that was unpacked.
    TestSupport::writeFile(out + "/top level.txt", "TOP");
    struct stat st
    {
    };
    ASSERT_EQ(::stat((out + "/top level.txt").c_str(), &st), 0);
    // "top" becomes "TOP", keeping the size, so digestOf must reject the file from its stat even
    // when the length is unchanged.
    EXPECT_EQ(unpacked.digestOf(st), std::nullopt);
}

// Traced through the cases, 0o4777 becomes 0755: setuid and group/other write are dropped. A 0o500
// folder becomes 0700, and 0o666 becomes 0644. An entry from a non-Unix system carries no Unix
// mode and gets 0644.
TEST_F(Unzip, ModesLoseSetIdBitsAndGroupAndOtherWrite)
{
    // create_system 3 marks a Unix entry, and shifting the mode 16 bits up puts it in the high
    // half of external_attr, where unzip reads Unix permissions.
    run("python3 -c \"import sys, zipfile, stat\n"
        "def add(z, name, mode, data=b'x'):\n"
        "    i = zipfile.ZipInfo(name); i.create_system = 3; i.external_attr = mode << 16\n"
        "    z.writestr(i, data)\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    add(z, 'locked/', stat.S_IFDIR | 0o500, b'')\n"
        "    add(z, 'locked/setuid', stat.S_IFREG | 0o4777)\n"
        "    add(z, 'locked/open', stat.S_IFREG | 0o666)\n"
        "    i = zipfile.ZipInfo('plain'); i.create_system = 0\n"
        "    z.writestr(i, 'x')\n\" '" +
        archive + "'");
    ASSERT_EQ(unzipBundle(archive, out), 0);
    EXPECT_EQ(modeOf(out + "/locked") & 07777, 0700u);
    EXPECT_EQ(modeOf(out + "/locked/setuid") & 07777, 0755u);
    EXPECT_EQ(modeOf(out + "/locked/open") & 07777, 0644u);
    EXPECT_EQ(modeOf(out + "/plain") & 07777, 0644u);
}

// Archives as the usual tools write them unpack whole: data descriptors, zip64 records,
// links, empty files.
struct ValidCase
{
    // Case name shown by gtest.
    const char* name;
    // Run in the source folder; writes the archive to $1. @zip-tree@ stands for
    // tests/support/zip-tree.py.
    const char* command;
    // Unpacked while it arrives; else only once it is whole.
    bool followed;
};

// Prints a case by name for gtest's messages.
void PrintTo(const ValidCase& value, std::ostream* out)
{
    *out << value.name;
}

// Inherits Unzip's source tree, archive path and out folder; each case removes the archive Unzip's
// SetUp made before its own command writes a new one.
class ValidArchive : public Unzip, public ::testing::WithParamInterface<ValidCase>
{
protected:
    // Static because GetParam is static in WithParamInterface; it replaces only the first
    // @zip-tree@, for example turning "@zip-tree@ zip64 \"$1\"" into a python3 call on the script
    // in the source tree.
    static std::string command()
    {
        std::string text = GetParam().command;
        const std::string mark = "@zip-tree@";
        if (const auto at = text.find(mark); at != std::string::npos)
            text.replace(at, mark.size(),
                         "python3 \"" + std::string(OSTREL_SOURCE_DIR) +
                             "/tests/support/zip-tree.py\"");
        return text;
    }
};

TEST_P(ValidArchive, UnpacksWhole)
{
    // An empty file and a relative symlink are added before zipping, so each tool's way of writing
    // them is covered.
    TestSupport::writeFile(source + "/Inst.app/Contents/empty", "");
    ASSERT_EQ(::symlink("Info.plist", (source + "/Inst.app/Contents/link").c_str()), 0);
    ::unlink(archive.c_str());
    // The command is wrapped in single quotes, so it must contain none; "sh" becomes $0 and the
    // archive path $1.
    run("cd '" + source + "' && sh -c '" + command() + "' sh '" + archive + "'");
    const auto failed = OnlineInstaller::Core::unpackZip(archive, out);
    EXPECT_FALSE(failed) << failed.status << " " << failed.reason;
    expectUnpacked();
    EXPECT_EQ(TestSupport::readFile(out + "/Inst.app/Contents/empty"), "");
    char target[64] = {};
    // readlink returns the 10 bytes of "Info.plist" without a terminator; the zeroed buffer and
    // the size minus one supply it.
    EXPECT_EQ(::readlink((out + "/Inst.app/Contents/link").c_str(), target, sizeof target - 1), 10);
    EXPECT_STREQ(target, "Info.plist");
}

// Every entry under folder: its type and permission bits, and a file's content or a link's
// target.
std::map<std::string, std::string> treeOf(const std::string& folder)
{
    // Keys are paths relative to folder, such as "/Inst.app/Contents/tool". Values hold the octal
    // permission bits and the kind, as in "750 file #!/bin/sh\n" or "777 link Info.plist".
    std::map<std::string, std::string> tree;
    // Hidden files are skipped, so dot-files never enter the comparison.
    for (const auto& entry : juce::RangedDirectoryIterator(juce::File(folder), true, "*",
                                                           juce::File::findFilesAndDirectories |
                                                               juce::File::ignoreHiddenFiles))
    {
        const auto path = entry.getFile().getFullPathName().toStdString();
        struct stat st
        {
        };
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        // Zeroed and read at most 255 bytes, so a link target up to that length ends in a
        // terminator.
        char target[256] = {};
        std::ostringstream text;
        text << std::oct << (st.st_mode & 07777) << " ";
        if (S_ISLNK(st.st_mode))
            text << "link "
                 << (::readlink(path.c_str(), target, sizeof target - 1) > 0 ? target : "");
        else if (S_ISDIR(st.st_mode))
            text << "folder";
        else
            text << "file " << TestSupport::readFile(path);
        // Cutting folder's length leaves the leading slash on each key.
        tree[path.substr(folder.size())] = text.str();
    }
    return tree;
}

// Unpacked while it arrives, an archive gives the tree it gives unpacked whole: the same
// files, modes and links. What cannot be followed is unpacked once whole.
TEST_P(ValidArchive, UnpacksWhileArrivingToTheSameTree)
{
    TestSupport::writeFile(source + "/Inst.app/Contents/empty", "");
    TestSupport::writeFile(source + "/Inst.app/Contents/tool", "#!/bin/sh\n");
    // 0750 has no group or other write, so unpack keeps it, and the two trees must show it alike.
    ASSERT_EQ(::chmod((source + "/Inst.app/Contents/tool").c_str(), 0750), 0);
    ASSERT_EQ(::symlink("Info.plist", (source + "/Inst.app/Contents/link").c_str()), 0);
    ::unlink(archive.c_str());
    run("cd '" + source + "' && sh -c '" + command() + "' sh '" + archive + "'");
    const auto failed = OnlineInstaller::Core::unpackZip(archive, out);
    ASSERT_FALSE(failed) << failed.reason;

    // Captures log records so the fallback message can be counted.
    TestSupport::LogCapture records;
    ASSERT_EQ(::mkdir((dir / "cache").c_str(), 0700), 0);
    // "" means the unpack went through and only the signing check stopped it.
    EXPECT_EQ(unpackWhileArriving(dir / "cache/a.zip", TestSupport::readFile(archive)), "");
    // Followed formats log no fallback; the stored pipe case, whose ends only the directory
    // reveals, logs exactly one.
    EXPECT_EQ(records.count("the archive is unpacked once it is whole"),
              GetParam().followed ? 0 : 1)
        << records.text();

    const auto tree = treeOf(dir / "cache/zip");
    // Unpacking while arriving and unpacking whole must give identical trees.
    EXPECT_EQ(tree, treeOf(out));
    EXPECT_EQ(tree.at("/Inst.app/Contents/link"), "777 link Info.plist");
}

// zip's -y keeps symlinks as links, -0 stores without compression, and "-" writes to standard
// output.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidArchive,
    ::testing::Values(
        ValidCase{"InfoZip", "zip -qry \"$1\" Inst.app \"top level.txt\"", true},
        ValidCase{"InfoZipStored", "zip -qry0 \"$1\" Inst.app \"top level.txt\"", true},
        // Written to a pipe, zip cannot seek back: data descriptors, zip64 throughout.
        ValidCase{"InfoZipStreamed", "zip -qry - Inst.app \"top level.txt\" > \"$1\"", true},
        ValidCase{"InfoZipStreamedStored", "zip -qry0 - Inst.app \"top level.txt\" > \"$1\"", true},
        // Stored data followed by its sizes: nothing tells where it ends but the directory.
        ValidCase{"PythonStoredToAPipe", "@zip-tree@ pipe | cat > \"$1\"", false},
        ValidCase{"PythonZip64", "@zip-tree@ zip64 \"$1\"", true}),
    [](const ::testing::TestParamInfo<ValidCase>& info) { return std::string(info.param.name); });

// ---- Cancelling ---------------------------------------------------------------------------

TEST_F(Unzip, CancellingStopsTheUnpackPromptly)
{
    // Zeros deflate to almost nothing and take a while to write out.
    run("python3 -c \"import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:\n"
        "    with z.open('zeros', 'w', force_zip64=True) as f:\n"
        "        block = bytes(1 << 20)\n"
        "        for _ in range(512): f.write(block)\n\" '" +
        archive + "'");
    // Shared with the worker thread; setting it asks the unpack to stop.
    std::atomic<bool> cancel{false};
    int status = 0;
    // status is written by the worker and read only after join.
    std::thread worker([&] { status = unzipBundle(archive, out, &cancel); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits up to 30 s for zeros to get its first bytes, so the cancel lands mid-write rather than
    // before the start.
    while (std::chrono::steady_clock::now() < deadline &&
           !(juce::File(out + "/zeros").getSize() > 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto cancelledAt = std::chrono::steady_clock::now();
    cancel = true;
    worker.join();
    // The worker must return within 5 s of the cancel.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::seconds(5));
    EXPECT_EQ(status, OnlineInstaller::Core::UnzipStatus::aborted);
    // Less than the full 512 × 2^20 bytes of zeros was written.
    EXPECT_LT(juce::File(out + "/zeros").getSize(), juce::int64(512) << 20);

    // A flag already set stops the unpack before it starts; source is used only because it exists.
    const std::atomic<bool> already{true};
    EXPECT_EQ(unzipBundle(archive, dir / "source", &already),
              OnlineInstaller::Core::UnzipStatus::aborted);
}

// Opening a FIFO for reading waits for a writer that never comes; the unpack must return
// archiveNotFound instead of hanging.
TEST_F(Unzip, AFifoInTheArchivesPlaceDoesNotStopIt)
{
    // Named like an archive so only its file type differs.
    const std::string fifo = dir / "never.zip";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(unzipBundle(fifo, out), OnlineInstaller::Core::UnzipStatus::archiveNotFound);
}
} // namespace
