/*
 * Checks Kestrova::Filesystem's path and folder helpers against the real file system, inside
 * temporary folders. It covers how path text is joined and where an extension starts, existence
 * checks that follow symlinks, create_directories making each missing parent and stopping quietly
 * on failure, and directory_iterator listing a single folder without recursion. Tests that change
 * the working directory, read the umask or fork a child under another user put back what they
 * change before checking.
 */
#include "TempDir.h"

#include <Kestrova/Filesystem.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace fs = Kestrova::Filesystem;
using TestSupport::TempDir;

namespace
{
// stat follows symlinks, so a link to a folder counts as a folder.
bool isDir(const std::string& p)
{
    struct stat st
    {
    };
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct JoinCase
{
    const char* left;
    const char* right;
    const char* joined;
};

class PathJoin : public ::testing::TestWithParam<JoinCase>
{
};

TEST_P(PathJoin, AlwaysInsertsOneSeparator)
{
    const auto& c = GetParam();
    EXPECT_EQ((fs::path(c.left) / c.right).string(), c.joined);
}

// A separator is added even when one side already has one, giving "//", and an empty left side
// yields a rooted path.
INSTANTIATE_TEST_SUITE_P(Cases, PathJoin,
                         ::testing::Values(JoinCase{"/a/b", "c", "/a/b/c"},
                                           JoinCase{"/a/b/", "c", "/a/b//c"},
                                           JoinCase{"", "c", "/c"}, JoinCase{"a", "/b", "a//b"}));

struct ExtensionCase
{
    const char* text;
    const char* extension;
};

class PathExtension : public ::testing::TestWithParam<ExtensionCase>
{
};

TEST_P(PathExtension, FollowsTheNameRules)
{
    EXPECT_EQ(fs::path(GetParam().text).extension(), GetParam().extension) << GetParam().text;
}

// The extension starts at the last dot of the final name. A name whose only dot leads has none,
// and a dot in a folder name is ignored. "a." gives ".", yet "a.." gives nothing.
INSTANTIATE_TEST_SUITE_P(Cases, PathExtension,
                         ::testing::Values(ExtensionCase{"/x/a.log", ".log"},
                                           ExtensionCase{"/x/.log", ""}, ExtensionCase{".log", ""},
                                           ExtensionCase{"/x.d/a", ""}, ExtensionCase{"/x/a..", ""},
                                           ExtensionCase{"/x/a", ""}, ExtensionCase{"/x/a.", "."},
                                           ExtensionCase{"a.tar.gz", ".gz"},
                                           ExtensionCase{"", ""}));

TEST(Path, KeepsTextUnchanged)
{
    // There is no normalising: "~", "..", "." and doubled slashes stay as written.
    for (const char* text : {"", "~/x", "/a//b/../c/.", "a b/ c"})
        EXPECT_EQ(Kestrova::PathToString(fs::path(text)), text);
}

TEST(Exists, FilesFoldersAndMissingNames)
{
    TempDir dir;
    TestSupport::writeFile(dir / "file", "x");
    EXPECT_TRUE(fs::exists(dir.path()));
    EXPECT_TRUE(fs::exists(dir / "file"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
    // A dangling symlink counts as missing, so exists looks through links.
    ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "dangling").c_str()), 0);
    EXPECT_FALSE(fs::exists(dir / "dangling"));
}

TEST(CreateDirectories, MakesEveryMissingFolderOnce)
{
    for (const char* suffix : {"", "/"})
    {
        TempDir dir;
        fs::create_directories(fs::path(dir.path() + "/k/a/b" + suffix));
        EXPECT_TRUE(isDir(dir / "k"));
        EXPECT_TRUE(isDir(dir / "k/a"));
        EXPECT_TRUE(isDir(dir / "k/a/b"));
        struct stat st
        {
        };
        ASSERT_EQ(::stat((dir / "k/a/b").c_str(), &st), 0);
        // The expected mode is 0755 less the process umask. The lambda reads the umask by setting
        // it to 0 and restoring it at once.
        EXPECT_EQ(
            st.st_mode & 0777, 0755 &
                                   ~[]
                                   {
                                       mode_t m = ::umask(0);
                                       ::umask(m);
                                       return m;
                                   }());
    }
}

TEST(CreateDirectories, RelativeTexts)
{
    TempDir dir;
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    fs::create_directories(fs::path("rel"));
    fs::create_directories(fs::path("a/b"));
    // The results are captured before the working directory is restored, so a failing expectation
    // cannot leave later tests in the wrong folder.
    const bool relMade = isDir("rel");
    const bool aMade = isDir("a"), abMade = isDir("a/b");
    ASSERT_EQ(::chdir(previous), 0);
    // With no '/' in the text no folder is made, while "a/b" makes both levels.
    EXPECT_FALSE(relMade) << "a text without '/' creates nothing";
    EXPECT_TRUE(aMade);
    EXPECT_TRUE(abMade);
}

TEST(CreateDirectories, StopsSilentlyAtTheFirstFailure)
{
    // A file where a folder should be: the first mkdir below it fails with ENOTDIR.
    TempDir dir;
    TestSupport::writeFile(dir / "k", "not a folder");
    fs::create_directories(fs::path(dir.path() + "/k/a/b"));
    EXPECT_FALSE(isDir(dir / "k/a"));
}

TEST(CreateDirectories, NoPermissionStopsWithoutReport)
{
    // Root ignores folder modes, so drop to an unprivileged user in a child process.
    TempDir dir;
    const std::string t = dir / "t";
    ASSERT_EQ(::mkdir(t.c_str(), 0555), 0);
    // The other user must be able to pass through the temporary folder to reach t. Because t is
    // 0555, nothing can be created inside it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // If dropping root fails, the child exits with 2, failing the exit-code check instead of
        // running as root.
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        fs::create_directories(fs::path(t + "/k/a/b"));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit 0 shows that create_directories returned. An escaping exception would have ended the
    // child through abort rather than a normal exit.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(fs::path(t + "/k")));
    EXPECT_FALSE(fs::exists(fs::path(t + "/k/a")));
}

// A multiset is used so that a name listed twice would show up.
std::multiset<std::string> walk(const std::string& folder)
{
    std::multiset<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(folder)))
        names.insert(entry.path().string());
    return names;
}

TEST(DirectoryIterator, YieldsEveryNameIncludingDots)
{
    TempDir dir;
    TestSupport::writeFile(dir / "a.log", "x");
    // "." and ".." are listed as well, each joined to the folder path.
    EXPECT_EQ(walk(dir.path()), (std::multiset<std::string>{dir / "a.log", dir / ".", dir / ".."}));
    // A trailing "/" on the folder is not doubled.
    EXPECT_EQ(walk(dir.path() + "/"),
              (std::multiset<std::string>{dir / "a.log", dir / ".", dir / ".."}));
}

TEST(DirectoryIterator, DoesNotRecurse)
{
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    TestSupport::writeFile(dir / "sub/inner", "x");
    EXPECT_EQ(walk(dir.path()).count(dir / "sub/inner"), 0u);
}

TEST(DirectoryIterator, MissingFolderYieldsNothing)
{
    TempDir dir;
    EXPECT_TRUE(walk(dir / "missing").empty());
    fs::directory_iterator it(fs::path(dir / "missing"));
    EXPECT_TRUE(it == it.end());
}

TEST(DirectoryIterator, CopiesShareTheReadPosition)
{
    TempDir dir;
    TestSupport::writeFile(dir / "a", "x");
    fs::directory_iterator first(fs::path(dir.path()));
    fs::directory_iterator copy = first;
    // The folder holds ".", ".." and "a". Both iterators share one handle, so ++copy and ++first
    // move it twice. first then reads the third entry, and one more step reaches the end, leaving
    // two distinct names.
    std::set<std::string> seen{(*first).name()};
    ++copy;
    ++first; // the shared handle has moved on twice
    seen.insert((*first).name());
    ++first;
    EXPECT_TRUE(first == first.end());
    EXPECT_EQ(seen.size(), 2u);
}

TEST(DirectoryEntry, JoinsFolderAndName)
{
    struct dirent entry
    {
    };
    // The zeroed dirent gives d_name a terminator, and only the name is set.
    std::strcpy(entry.d_name, "a.log");
    // The folder and name are joined with exactly one slash whether or not the folder ends in one,
    // and an empty folder gives "/a.log".
    EXPECT_EQ(fs::directory_entry("/logs", &entry).path().string(), "/logs/a.log");
    EXPECT_EQ(fs::directory_entry("/logs/", &entry).path().string(), "/logs/a.log");
    EXPECT_EQ(fs::directory_entry("", &entry).path().string(), "/a.log");
}
} // namespace
