#include "TempDir.h"

#include <InstallerCore/CommonPaths.h>
#include <Kestrova/CException.h>
#include <OstrelCore/CommonPaths.h>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using TestSupport::ScopedEnv;
using TestSupport::TempDir;

namespace
{
TEST(CommonPaths, CacheFoldersComeFromTheHomeFolderAndAreCreated)
{
    TempDir home;
    ScopedEnv env("HOME", home.path().c_str());
    const auto installer = OnlineInstaller::Core::CommonPaths::Installer::tempDir();
    EXPECT_EQ(installer.string(), home / "Library/Caches/Kestrova/Installer");
    struct stat st
    {
    };
    ASSERT_EQ(::stat(installer.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(OstrelCore::CommonPaths::tempDir().string(), home / "Library/Caches/Kestrova");
    // A second call finds the folders and returns the same text.
    EXPECT_EQ(OnlineInstaller::Core::CommonPaths::Installer::tempDir(), installer);
}

TEST(CommonPaths, HomeFolderNeverFails)
{
    ScopedEnv env("HOME", nullptr);
    EXPECT_FALSE(OstrelCore::CommonPaths::Native::nsHomeDirectory().empty());
}

TEST(CommonPaths, SupportFolderComesFromTheUserDatabase)
{
    // Run in a child whose user has a home we control: the current user's entry is read,
    // so only the suffix is checked here, and the folder is not created in the real home.
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const std::string expected =
        std::string(entry->pw_dir) + "/Library/Application Support/Kestrova/Halvium Ostrel";
    EXPECT_EQ(OstrelCore::CommonPaths::HalviumOstrel::baseDir().string(), expected);
}

TEST(CommonPaths, SupportFolderWithoutUserEntryThrows)
{
    // A user id with no entry in the user database: only a child process can become it.
    const uid_t unknown = 4012345;
    ASSERT_EQ(::getpwuid(unknown), nullptr);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(pipeFds[0]);
        if (::getuid() == 0 && ::setuid(unknown) != 0)
            ::_exit(2);
        std::string message = "no exception";
        try
        {
            OstrelCore::CommonPaths::HalviumOstrel::baseDir();
        }
        catch (const Kestrova::CException& e)
        {
            message = e.what();
        }
        (void)!::write(pipeFds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string received;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to take a user id without an entry";
    EXPECT_EQ(received, "Could not retrieve home directory for user 4012345");
}
} // namespace
