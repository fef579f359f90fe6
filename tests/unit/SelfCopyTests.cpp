#include "TempDir.h"

#include <SelfCopy.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

using TestSupport::TempDir;
namespace stdfs = std::filesystem;

namespace
{
void makeBundle(const std::string& app, const std::string& version, const std::string& marker)
{
    stdfs::create_directories(app + "/Contents/MacOS");
    stdfs::create_directories(app + "/Contents/Resources");
    TestSupport::writeFile(
        app + "/Contents/Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleExecutable</key><string>run</string>"
        "<key>CFBundleVersion</key><string>" +
            version + "</string></dict></plist>\n");
    TestSupport::writeFile(app + "/Contents/MacOS/run", "#!/bin/sh\n");
    ::chmod((app + "/Contents/MacOS/run").c_str(), 0755);
    TestSupport::writeFile(app + "/Contents/Resources/marker", marker);
    stdfs::create_symlink("Resources/marker", app + "/Contents/link");
}

struct CopyCase
{
    const char* installed; // nullptr: no copy there yet
    const char* current;
    bool replaced;
};

class SelfCopyCases : public ::testing::TestWithParam<CopyCase>
{
};

TEST_P(SelfCopyCases, CopiesOnlyOverMissingOrOlder)
{
    TempDir dir;
    const std::string source = dir / "Running.app", target = dir / "Support/Halvium Ostrel.app";
    makeBundle(source, GetParam().current, "current");
    if (GetParam().installed != nullptr)
        makeBundle(target, GetParam().installed, "installed");

    OnlineInstaller::copyBundleIfNewer(source, target);

    EXPECT_EQ(TestSupport::readFile(target + "/Contents/Resources/marker"),
              GetParam().replaced ? "current" : "installed");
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
                      CopyCase{"3.0.0.10", "3.0.0.9", false}, CopyCase{"", "3.0.0.35", true}));

TEST(SelfCopy, NeverCopiesOntoItself)
{
    TempDir dir;
    const std::string app = dir / "Halvium Ostrel.app";
    makeBundle(app, "3.0.0.35", "self");
    OnlineInstaller::copyBundleIfNewer(app, app);
    EXPECT_EQ(TestSupport::readFile(app + "/Contents/Resources/marker"), "self");
}

TEST(SelfCopy, LeftoverOfAnInterruptedCopyIsRemoved)
{
    TempDir dir;
    const std::string source = dir / "Running.app", target = dir / "Halvium Ostrel.app";
    makeBundle(source, "3.0.0.35", "current");
    makeBundle(target, "3.0.0.35", "installed");
    makeBundle(target + ".partial", "9.9.9.9", "half");
    OnlineInstaller::copyBundleIfNewer(source, target);
    EXPECT_FALSE(stdfs::exists(target + ".partial"));
    EXPECT_EQ(TestSupport::readFile(target + "/Contents/Resources/marker"), "installed");
}

TEST(SelfCopy, UnreadableVersionThrowsAndLeavesTheTarget)
{
    TempDir dir;
    const std::string source = dir / "Running.app", target = dir / "Halvium Ostrel.app";
    makeBundle(source, "3.0.0.35", "current");
    makeBundle(target, "a.1", "installed");
    EXPECT_THROW(OnlineInstaller::copyBundleIfNewer(source, target), std::invalid_argument);
    EXPECT_EQ(TestSupport::readFile(target + "/Contents/Resources/marker"), "installed");
}

TEST(SelfCopy, FailedCopyLeavesNoPartialBundleBehind)
{
    TempDir dir;
    const std::string source = dir / "Running.app", target = dir / "Halvium Ostrel.app";
    makeBundle(source, "3.0.0.35", "current");
    // A fifo cannot be copied as a regular file: the copy breaks off midway.
    ASSERT_EQ(::mkfifo((source + "/Contents/Resources/pipe").c_str(), 0600), 0);
    EXPECT_THROW(OnlineInstaller::copyBundleIfNewer(source, target), std::exception);
    EXPECT_FALSE(stdfs::exists(target));
    EXPECT_FALSE(stdfs::exists(target + ".partial"));
}
} // namespace
