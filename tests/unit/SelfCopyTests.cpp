/*
 * Tests OnlineInstaller::copyBundleIfNewer and OnlineInstaller::bundleOfExecutable against small
 * bundles built in a temporary folder. makeBundle lays out a minimal bundle: a version in
 * Info.plist, an executable script, a marker file whose text identifies the bundle, and a relative
 * symlink. Each copy test reads the target's marker afterwards to see whether the target was
 * replaced. The copy cases cover version ordering, copying onto or into itself, leftover and
 * failed ".partial" staging folders, and an unreadable running version. The bundle cases vary what
 * surrounds an executable and expect a bundle path only for a complete layout.
 */
#include "TempDir.h"
#include "TestSupport.h"

#include <SelfCopy.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <stdexcept>

using TestSupport::TempDir;
namespace stdfs = std::filesystem;

namespace
{
// Parent folders are created as needed, so app may lie under a folder that does not exist yet. The
// marker text is the only content the tests compare, so each caller passes a distinct marker.
void makeBundle(const std::string& app, const std::string& version, const std::string& marker)
{
    stdfs::create_directories(app + "/Contents/MacOS");
    stdfs::create_directories(app + "/Contents/Resources");
    TestSupport::writeFile(
        app + "/Contents/Info.plist",
        TestSupport::infoPlist({{"CFBundleExecutable", "run"}, {"CFBundleVersion", version}}));
    TestSupport::writeFile(app + "/Contents/MacOS/run", "#!/bin/sh\n");
    ::chmod((app + "/Contents/MacOS/run").c_str(), 0755);
    TestSupport::writeFile(app + "/Contents/Resources/marker", marker);
    // The link is relative, so it still resolves inside a copied bundle, and it lets the tests
    // check that links are copied as links rather than followed.
    stdfs::create_symlink("Resources/marker", app + "/Contents/link");
}

struct CopyCase
{
    const char* installed; // nullptr: no copy there yet
    const char* current;
    // True when the target's marker must read "current" afterwards, meaning the running bundle was
    // copied over the target.
    bool replaced;
};

class SelfCopyCases : public ::testing::TestWithParam<CopyCase>
{
};

TEST_P(SelfCopyCases, CopiesOnlyOverMissingOrOlder)
{
    TempDir dir;
    // The target's "Support" parent exists only when an installed bundle is made first, so the
    // no-copy-yet case also checks that the copy creates missing parents.
    const std::string source = dir / "Running.app", target = dir / "Support/Halvium Ostrel.app";
    makeBundle(source, GetParam().current, "current");
    if (GetParam().installed != nullptr)
        makeBundle(target, GetParam().installed, "installed");

    OnlineInstaller::copyBundleIfNewer(source, target);

    EXPECT_EQ(TestSupport::readFile(target + "/Contents/Resources/marker"),
              GetParam().replaced ? "current" : "installed");
    // Whether or not it copied, the call must leave no staging path target + ".partial" behind.
    EXPECT_FALSE(stdfs::exists(target + ".partial"));
    // The copy runs like the original: modes and links are kept.
    EXPECT_EQ(::access((target + "/Contents/MacOS/run").c_str(), X_OK), 0);
    EXPECT_TRUE(stdfs::is_symlink(target + "/Contents/link"));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, SelfCopyCases,
    ::testing::Values(CopyCase{nullptr, "3.0.0.35", true}, CopyCase{"3.0.0.34", "3.0.0.35", true},
                      CopyCase{"3.0.0.35", "3.0.0.35", false},
                      CopyCase{"3.1.0.0", "3.0.0.35", false}, CopyCase{"3.0.0.9", "3.0.0.10", true},
                      CopyCase{"3.0.0.10", "3.0.0.9", false}, CopyCase{"", "3.0.0.35", true},
                      // A copy whose version cannot be read is broken and gets repaired.
                      CopyCase{"a.1", "3.0.0.35", true}, CopyCase{"garbage", "3.0.0.35", true},
                      CopyCase{"99999999999.0", "3.0.0.35", true}));

TEST(SelfCopy, NeverCopiesOntoItself)
{
    TempDir dir;
    const std::string app = dir / "Halvium Ostrel.app";
    makeBundle(app, "3.0.0.35", "self");
    // Source and target are the same folder, so the call must return without touching it, and the
    // marker still reads "self".
    OnlineInstaller::copyBundleIfNewer(app, app);
    EXPECT_EQ(TestSupport::readFile(app + "/Contents/Resources/marker"), "self");
}

TEST(SelfCopy, LeftoverOfAnInterruptedCopyIsRemoved)
{
    TempDir dir;
    const std::string source = dir / "Running.app", target = dir / "Halvium Ostrel.app";
    makeBundle(source, "3.0.0.35", "current");
    makeBundle(target, "3.0.0.35", "installed");
    // The leftover carries a higher version and its own marker. With equal versions the target
    // stays "installed", yet the leftover must still be removed.
    makeBundle(target + ".partial", "9.9.9.9", "half");
    OnlineInstaller::copyBundleIfNewer(source, target);
    EXPECT_FALSE(stdfs::exists(target + ".partial"));
    EXPECT_EQ(TestSupport::readFile(target + "/Contents/Resources/marker"), "installed");
}

TEST(SelfCopy, UnreadableRunningVersionThrowsAndLeavesTheTarget)
{
    // Without knowing its own version the program cannot tell whether it is newer.
    TempDir dir;
    const std::string source = dir / "Running.app", target = dir / "Halvium Ostrel.app";
    makeBundle(source, "a.1", "current");
    makeBundle(target, "3.0.0.35", "installed");
    // The throw must come before any change to the target, whose marker stays "installed"; "a.1"
    // is the source's version here.
    EXPECT_THROW(OnlineInstaller::copyBundleIfNewer(source, target), std::invalid_argument);
    EXPECT_EQ(TestSupport::readFile(target + "/Contents/Resources/marker"), "installed");
}

TEST(SelfCopy, NeverCopiesIntoAPlaceInsideItself)
{
    TempDir dir;
    const std::string source = dir / "Running.app";
    makeBundle(source, "3.0.0.35", "current");
    // The second path leaves Contents through ".." but still lands inside the source, so a plain
    // prefix test on the raw text would not catch it. Each target must throw without creating the
    // target or its staging folder.
    for (const std::string& target :
         {source + "/Contents/Halvium Ostrel.app", source + "/Contents/../Deep/Halvium Ostrel.app"})
    {
        EXPECT_THROW(OnlineInstaller::copyBundleIfNewer(source, target), std::exception) << target;
        EXPECT_FALSE(stdfs::exists(target)) << target;
        EXPECT_FALSE(stdfs::exists(target + ".partial")) << target;
    }
    // The same bundle reached through a link is the bundle itself: nothing to do.
    stdfs::create_symlink(source, dir / "Alias.app");
    // The alias resolves to the source itself, so the call does nothing and the symlink is not
    // replaced by a copied folder.
    OnlineInstaller::copyBundleIfNewer(source, dir / "Alias.app");
    EXPECT_TRUE(stdfs::is_symlink(dir / "Alias.app"));
    EXPECT_EQ(TestSupport::readFile(source + "/Contents/Resources/marker"), "current");
}

TEST(SelfCopy, FailedCopyLeavesNoPartialBundleBehind)
{
    TempDir dir;
    const std::string source = dir / "Running.app", target = dir / "Halvium Ostrel.app";
    makeBundle(source, "3.0.0.35", "current");
    // A fifo cannot be copied as a regular file: the copy breaks off midway.
    ASSERT_EQ(::mkfifo((source + "/Contents/Resources/pipe").c_str(), 0600), 0);
    // Neither target nor staging folder existed before, so both must be gone after the failure.
    EXPECT_THROW(OnlineInstaller::copyBundleIfNewer(source, target), std::exception);
    EXPECT_FALSE(stdfs::exists(target));
    EXPECT_FALSE(stdfs::exists(target + ".partial"));
}

// What stands around the program file decides whether it has a bundle to copy.
struct ExecutableCase
{
    const char* name;
    const char* executable; // relative to the test folder
    const char* plist;      // written to X.app/Contents/Info.plist; nullptr: none
    // When true, Info.plist is made a folder and plist is ignored.
    bool plistIsFolder;
    // Whether bundleOfExecutable must return exactly dir/X.app.
    bool bundle;
};

// Lets gtest show each case by its name instead of raw bytes.
void PrintTo(const ExecutableCase& c, std::ostream* os)
{
    *os << c.name;
}

class BundleOfExecutable : public ::testing::TestWithParam<ExecutableCase>
{
};

std::string plistNaming(const std::string& executable)
{
    return TestSupport::infoPlist(
        {{"CFBundleExecutable", executable}, {"CFBundleVersion", "3.0.0.35"}});
}

TEST_P(BundleOfExecutable, OnlyARealBundleCounts)
{
    const ExecutableCase& c = GetParam();
    TempDir dir;
    const std::string executable = dir / c.executable;
    stdfs::create_directories(stdfs::path(executable).parent_path());
    TestSupport::writeFile(executable, "#!/bin/sh\n");
    const std::string app = dir / "X.app";
    if (c.plistIsFolder)
        stdfs::create_directories(app + "/Contents/Info.plist");
    else if (c.plist != nullptr)
    {
        stdfs::create_directories(app + "/Contents");
        TestSupport::writeFile(app + "/Contents/Info.plist", c.plist);
    }

    const auto bundle = OnlineInstaller::bundleOfExecutable(executable);
    if (c.bundle)
    {
        ASSERT_TRUE(bundle.has_value());
        EXPECT_EQ(bundle->string(), app);
    }
    else
        EXPECT_FALSE(bundle.has_value()) << bundle->string();
}

// Defined at namespace scope before the instantiation below, so the c_str() pointers stored in the
// cases point into strings that are already built and live for the whole run.
const std::string namesRun = plistNaming("run");
const std::string namesOther = plistNaming("other");

INSTANTIATE_TEST_SUITE_P(
    Cases, BundleOfExecutable,
    ::testing::Values(
        ExecutableCase{"InABundle", "X.app/Contents/MacOS/run", namesRun.c_str(), false, true},
        ExecutableCase{"OnItsOwnInAFolder", "Downloads/run", namesRun.c_str(), false, false},
        ExecutableCase{"BundleShapeWithoutInfoPlist", "X.app/Contents/MacOS/run", nullptr, false,
                       false},
        ExecutableCase{"InfoPlistIsAFolder", "X.app/Contents/MacOS/run", nullptr, true, false},
        ExecutableCase{"InfoPlistNamesAnotherProgram", "X.app/Contents/MacOS/run",
                       namesOther.c_str(), false, false},
        ExecutableCase{"InfoPlistNotAPropertyList", "X.app/Contents/MacOS/run", "not xml", false,
                       false},
        ExecutableCase{"BesideTheBundlesProgram", "X.app/Contents/Resources/run", namesRun.c_str(),
                       false, false}));
} // namespace
