#include "TempDir.h"

#include <InstallerCore/CommonPaths.h>
#include <Kestrova/CException.h>
#include <OstrelCore/ChildProcess.h>
#include <OstrelCore/CommonPaths.h>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

using TestSupport::ScopedEnv;
using TestSupport::TempDir;
namespace stdfs = std::filesystem;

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

// Runs body in a child process and returns what it wrote to out, or nullopt when the child
// ended without saying anything.
std::optional<std::string> inChild(const std::function<void(int out)>& body)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0)
    {
        ::close(pipeFds[0]);
        body(pipeFds[1]);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string received;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    OstrelCore::waitForChild(child, &status);
    if (received.empty())
        return std::nullopt;
    return received;
}

void say(int out, const std::string& text)
{
    (void)!::write(out, text.data(), text.size());
}

// Gives the calling (single-threaded, forked) process a mount namespace of its own in which
// folder's "passwd" stands at /etc/passwd and is the only source of users (systemd's module
// would otherwise make up an entry for root). Without root, a user namespace that maps the
// caller's own ids makes that possible where the kernel allows it.
bool replaceUserDatabase(const std::string& folder)
{
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (uid == 0)
    {
        if (::unshare(CLONE_NEWNS) != 0)
            return false;
    }
    else
    {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        try
        {
            TestSupport::writeFile("/proc/self/setgroups", "deny");
            TestSupport::writeFile("/proc/self/uid_map",
                                   std::to_string(uid) + " " + std::to_string(uid) + " 1");
            TestSupport::writeFile("/proc/self/gid_map",
                                   std::to_string(gid) + " " + std::to_string(gid) + " 1");
        }
        catch (const std::exception&)
        {
            return false;
        }
    }
    const std::string passwd = folder + "/passwd";
    const std::string nsswitch = folder + "/nsswitch.conf";
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
}

struct UserDatabaseCase
{
    const char* name;
    bool hasEntry; // whether the database has an entry for the current user
};

void PrintTo(const UserDatabaseCase& c, std::ostream* os)
{
    *os << c.name;
}

class SupportFolder : public ::testing::TestWithParam<UserDatabaseCase>
{
};

TEST_P(SupportFolder, ComesFromTheUserDatabaseNotFromHome)
{
    // The user database is replaced in a child, so the real home is never touched and the
    // entry's home can be told apart from HOME.
    TempDir dir;
    const std::string home = dir / "home";
    const std::string otherHome = dir / "other-home";
    stdfs::create_directories(home);
    stdfs::create_directories(otherHome);
    ScopedEnv env("HOME", otherHome.c_str());
    const std::string uid = std::to_string(::getuid());
    const std::string gid = std::to_string(::getgid());
    // Someone else, so that the database is never empty.
    std::string database =
        "other:x:" + std::to_string(::getuid() + 1) + ":" + gid + ":other:/nonexistent:/bin/sh\n";
    if (GetParam().hasEntry)
        database += "tester:x:" + uid + ":" + gid + ":tester:" + home + ":/bin/sh\n";
    TestSupport::writeFile(dir / "passwd", database);
    TestSupport::writeFile(dir / "nsswitch.conf", "passwd: files\ngroup: files\n");

    const auto answer = inChild(
        [&](int out)
        {
            if (!replaceUserDatabase(dir.path()))
                return;
            try
            {
                say(out, "path:" + OstrelCore::CommonPaths::HalviumOstrel::baseDir().string());
            }
            catch (const Kestrova::CException& e)
            {
                say(out, std::string("thrown:") + e.what());
            }
        });
    if (!answer)
        GTEST_SKIP() << "this machine gives no private mount namespace to replace /etc/passwd in";

    if (GetParam().hasEntry)
    {
        const std::string expected = home + "/Library/Application Support/Kestrova/Halvium Ostrel";
        EXPECT_EQ(*answer, "path:" + expected);
        EXPECT_TRUE(stdfs::is_directory(expected)) << "the folder is created";
    }
    else
        EXPECT_EQ(*answer, "thrown:Could not retrieve home directory for user " + uid);
    EXPECT_TRUE(stdfs::is_empty(otherHome)) << "HOME plays no part";
}

INSTANTIATE_TEST_SUITE_P(Databases, SupportFolder,
                         ::testing::Values(UserDatabaseCase{"WithAnEntry", true},
                                           UserDatabaseCase{"WithoutAnEntry", false}));

TEST(CommonPaths, SupportFolderWithoutUserEntryThrows)
{
    // A user id with no entry in the user database: only a child process of root can become
    // it. Without root the child would read the real entry and create the real folder.
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to take a user id without an entry";
    const uid_t unknown = 4012345;
    ASSERT_EQ(::getpwuid(unknown), nullptr);
    const auto received = inChild(
        [&](int out)
        {
            if (::setuid(unknown) != 0)
                return;
            std::string message = "no exception";
            try
            {
                OstrelCore::CommonPaths::HalviumOstrel::baseDir();
            }
            catch (const Kestrova::CException& e)
            {
                message = e.what();
            }
            say(out, message);
        });
    ASSERT_TRUE(received.has_value()) << "the child could not take the user id";
    EXPECT_EQ(*received, "Could not retrieve home directory for user 4012345");
}
} // namespace
