// The bundle the build makes is one the program itself can read: its version for the
// self-copy, its executable for a launch.

#include <InstallerCore/Utilities.h>
#include <OstrelBuildSettings.h>
#include <OstrelCore/ProcessPlatform.h>
#include <OstrelCore/Version.h>

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
TEST(BuiltBundle, InfoPlistNamesVersionAndExecutable)
{
    const Kestrova::Filesystem::path bundle(std::string(OSTREL_BINARY_DIR) + "/Halvium Ostrel.app");
    OstrelCore::Version expected;
    expected = std::string(OstrelBuild::version);
    EXPECT_EQ(OnlineInstaller::Core::getFileVersion(bundle), expected);

    const auto executable = OstrelCore::Bundle::infoString(bundle, "CFBundleExecutable");
    ASSERT_TRUE(executable.has_value());
    const auto program = bundle.string() + "/Contents/MacOS/" + *executable;
    EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program;
}
} // namespace
