/*
 * Tests where the single-instance lock lives and how InstanceLock takes it. instanceLockFolder
 * uses the XDG_RUNTIME_DIR value only when it names the user's own private folder. Otherwise it
 * falls back to a Locks folder under the cache, which it makes mode 0700 or refuses with a reason.
 * instanceLockFile names the lock file inside a folder, and InstanceLock::acquire and release hold
 * and drop it. The tests build real folders, links and modes in a TempDir and read the modes back
 * with lstat.
 */
#include "TempDir.h"

#include <InstanceLock.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>

using OnlineInstaller::InstanceLock;
using TestSupport::TempDir;

extern char** environ;

namespace
{
// Owner uid handed to chown for folders and files that must not count as the running user's; chown
// to it needs root, so those checks are skipped otherwise.
constexpr uid_t someoneElse = 65534;

mode_t modeOf(const std::string& path)
{
    struct stat status
    {
    };
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    // lstat reports a link's own mode rather than its target's, and masking with 07777 keeps the
    // permission, setuid, setgid and sticky bits. If lstat fails, the EXPECT records the failure
    // and the zeroed struct yields 0.
    return status.st_mode & 07777;
}

// What XDG_RUNTIME_DIR holds, and whether it is good enough to keep the lock in.
struct RuntimeCase
{
    const char* name;
    enum Kind
    {
        unset,
        privateFolder,
        relative,
        groupWritable,
        linkToPrivateFolder,
        missing,
        otherUsersFolder,
    } kind;
    // Whether instanceLockFolder is expected to return the runtime folder itself rather than the
    // cache fallback.
    bool used;
};

void PrintTo(const RuntimeCase& c, std::ostream* os)
{
    *os << c.name;
}

class InstanceLockFolder : public ::testing::TestWithParam<RuntimeCase>
{
};

TEST_P(InstanceLockFolder, RuntimeFolderOnlyWhenItIsTheUsersOwn)
{
    const RuntimeCase& c = GetParam();
    // Giving a folder to another uid needs root, so this one case is skipped for ordinary users.
    if (c.kind == RuntimeCase::otherUsersFolder && ::geteuid() != 0)
        GTEST_SKIP() << "only root can make a folder of another user";
    TempDir dir;
    const std::string runtime = dir / "run", cache = dir / "cache";
    ASSERT_EQ(::mkdir(cache.c_str(), 0755), 0);
    std::string value = runtime;
    switch (c.kind)
    {
    case RuntimeCase::unset:
    case RuntimeCase::missing:
        break;
    case RuntimeCase::privateFolder:
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        break;
    case RuntimeCase::relative:
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        // The variable holds a relative name even though an acceptable folder exists, so only the
        // relative form can cause the refusal.
        value = "run";
        break;
    case RuntimeCase::groupWritable:
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        // mkdir's mode is cut by the umask, so chmod sets 0770 exactly; group write access alone
        // must disqualify the folder.
        ASSERT_EQ(::chmod(runtime.c_str(), 0770), 0);
        break;
    case RuntimeCase::linkToPrivateFolder:
        ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
        // The link points at a 0700 folder, yet the case expects the fallback: a link in place of
        // the folder is not accepted.
        ASSERT_EQ(::symlink((dir / "real").c_str(), runtime.c_str()), 0);
        break;
    case RuntimeCase::otherUsersFolder:
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        ASSERT_EQ(::chown(runtime.c_str(), someoneElse, someoneElse), 0);
        break;
    }

    std::string why;
    const auto folder = OnlineInstaller::instanceLockFolder(
        c.kind == RuntimeCase::unset ? nullptr : value.c_str(), cache, why);

    // Falling back is not a failure, so why stays empty in every case here.
    EXPECT_TRUE(why.empty()) << why;
    if (c.used)
        EXPECT_EQ(folder, runtime);
    else
    {
        EXPECT_EQ(folder, cache + "/Locks");
        // The fallback folder must come back with mode 0700, although the cache itself is 0755.
        EXPECT_EQ(modeOf(folder), 0700u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstanceLockFolder,
    ::testing::Values(RuntimeCase{"PrivateFolder", RuntimeCase::privateFolder, true},
                      RuntimeCase{"Unset", RuntimeCase::unset, false},
                      RuntimeCase{"RelativePath", RuntimeCase::relative, false},
                      RuntimeCase{"GroupWritable", RuntimeCase::groupWritable, false},
                      RuntimeCase{"LinkToAPrivateFolder", RuntimeCase::linkToPrivateFolder, false},
                      RuntimeCase{"Missing", RuntimeCase::missing, false},
                      RuntimeCase{"AnotherUsersFolder", RuntimeCase::otherUsersFolder, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstanceLockFolder, FolderUnderTheCacheIsMadePrivateOrRefused)
{
    TempDir dir;
    std::string why;

    // Left open by an earlier version or by hand: closed to others.
    const std::string open = dir / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((open + "/Locks").c_str(), 0777), 0);
    // mkdir's 0777 is reduced by the umask, so chmod makes the folder truly open before the call
    // must close it to 0700.
    ASSERT_EQ(::chmod((open + "/Locks").c_str(), 0777), 0);
    EXPECT_EQ(OnlineInstaller::instanceLockFolder(nullptr, open, why), open + "/Locks");
    EXPECT_EQ(modeOf(open + "/Locks"), 0700u);

    // A link where the folder belongs is not followed.
    const std::string linked = dir / "linked";
    ASSERT_EQ(::mkdir(linked.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (linked + "/Locks").c_str()), 0);
    EXPECT_EQ(OnlineInstaller::instanceLockFolder(nullptr, linked, why), "");
    EXPECT_NE(why.find("Locks"), std::string::npos) << why;
    // The link's target keeps 0755, so the refusal happens before any chmod could follow the link.
    EXPECT_EQ(modeOf(dir / "elsewhere"), 0755u);

    // A cache that cannot hold the folder.
    EXPECT_EQ(OnlineInstaller::instanceLockFolder(nullptr, dir / "missing/cache", why), "");
    EXPECT_NE(why.find("cannot create"), std::string::npos) << why;
}

TEST(InstanceLock, OneHolderAtATime)
{
    TempDir dir;
    const std::string file = OnlineInstaller::instanceLockFile(dir.path());

    InstanceLock first;
    ASSERT_EQ(first.acquire(file), InstanceLock::Outcome::acquired) << first.error();
    EXPECT_EQ(modeOf(file), 0600u);

    InstanceLock second;
    // A second InstanceLock in the same process is refused, so holding belongs to the object
    // rather than to the process.
    EXPECT_EQ(second.acquire(file), InstanceLock::Outcome::heldByAnotherCopy);

    first.release();
    // After release, the same object that was refused can acquire.
    EXPECT_EQ(second.acquire(file), InstanceLock::Outcome::acquired) << second.error();
}

TEST(InstanceLock, ProgramsStartedLaterDoNotKeepIt)
{
    // The installer the program starts outlives it; it must not hold the lock on.
    TempDir dir;
    const std::string file = OnlineInstaller::instanceLockFile(dir.path());
    InstanceLock lock;
    ASSERT_EQ(lock.acquire(file), InstanceLock::Outcome::acquired) << lock.error();

    char sleepTool[] = "/bin/sleep", seconds[] = "30";
    char* argv[] = {sleepTool, seconds, nullptr};
    pid_t child = 0;
    // The child is spawned while the lock is held, and the lock is then released while the child
    // still sleeps. If next succeeds, the child inherited nothing that keeps the lock. The child
    // is killed and reaped afterwards.
    ASSERT_EQ(::posix_spawn(&child, sleepTool, nullptr, nullptr, argv, environ), 0);
    lock.release();

    InstanceLock next;
    EXPECT_EQ(next.acquire(file), InstanceLock::Outcome::acquired) << next.error();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(InstanceLock, FileThatIsNotTheUsersOwnIsNeverUsed)
{
    TempDir dir;
    std::string file = dir / "target";
    TestSupport::writeFile(file, "keep");
    const std::string link = OnlineInstaller::instanceLockFile(dir.path());
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

    InstanceLock lock;
    // The lock path is a link to a file of this user, and it is still refused as unavailable, with
    // the path in the error.
    EXPECT_EQ(lock.acquire(link), InstanceLock::Outcome::unavailable);
    EXPECT_NE(lock.error().find(link), std::string::npos) << lock.error();
    // The target still reads "keep", so acquire neither wrote nor truncated through the link.
    EXPECT_EQ(TestSupport::readFile(file), "keep");

    // A readable lock file is one others could hold: it is made private first.
    const std::string readable = dir / "readable.lock";
    TestSupport::writeFile(readable, "");
    ASSERT_EQ(::chmod(readable.c_str(), 0644), 0);
    EXPECT_EQ(lock.acquire(readable), InstanceLock::Outcome::acquired) << lock.error();
    // A 0644 lock file is taken and narrowed to 0600.
    EXPECT_EQ(modeOf(readable), 0600u);
    lock.release();

    // Only the foreign-owner part needs root; when the test is skipped, the earlier checks have
    // already run.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can make a file of another user";
    const std::string foreign = dir / "foreign.lock";
    TestSupport::writeFile(foreign, "");
    ASSERT_EQ(::chown(foreign.c_str(), someoneElse, someoneElse), 0);
    EXPECT_EQ(lock.acquire(foreign), InstanceLock::Outcome::unavailable);
    EXPECT_NE(lock.error().find("not a file of this user"), std::string::npos) << lock.error();
}
} // namespace
