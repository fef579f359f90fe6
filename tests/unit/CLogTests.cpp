/*
 * Tests CLog's path building, environment level parsing, directory splitting and old-log pruning.
 * Parameterised suites feed tables of inputs to CLog's static helpers. FakeHandler stands in for a
 * request handler, so the log directory can point at a test folder or make the lookup throw. The
 * CLogPruning fixture builds a Logs folder in a TempDir with file times set relative to one
 * captured instant. It passes that same instant to RemoveOldLogFilesIn, so file ages are exact.
 */
#include "TempDir.h"

#include <Kestrova/CLog.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

using TestSupport::ScopedEnv;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace
{
// A null prefix or subFolder leaves that part out of the expected path. With "Setup", "App" and 77
// the file name is Setup.App.77.log, and an empty exeName drops its part.
struct PathCase
{
    const char* home;
    const char* prefix;
    const char* subFolder;
    const char* exeName;
    long pid;
    std::string expected;
};

// Prints a label instead of the 300-character expected path, keeping test names and failure output
// readable.
void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << (c.expected.size() > 80 ? std::string("a long sub-folder kept whole") : c.expected);
}

class CLogPath : public ::testing::TestWithParam<PathCase>
{
};

TEST_P(CLogPath, IsBuiltFromItsParts)
{
    const PathCase& c = GetParam();
    EXPECT_EQ(CLog::BuildLogFilePath(c.home, c.prefix, c.subFolder, c.exeName, c.pid), c.expected);
}

// Defined above the instantiation so it is built first and its c_str() stays valid for as long as
// the cases exist.
const std::string longSubFolder(300, 's');

INSTANTIATE_TEST_SUITE_P(
    Cases, CLogPath,
    ::testing::Values(PathCase{"/Users/demo", nullptr, nullptr, "App", 4242,
                               "/Users/demo/Library/Kestrova/Logs/App.4242.log"},
                      PathCase{"/Users/demo", "Setup", "Tools", "App", 77,
                               "/Users/demo/Library/Kestrova/Tools/Logs/Setup.App.77.log"},
                      PathCase{"/h", "Setup", nullptr, "", 5,
                               "/h/Library/Kestrova/Logs/Setup.5.log"},
                      PathCase{"/h", nullptr, nullptr, "", 5, "/h/Library/Kestrova/Logs/5.log"},
                      // Longer than the old 124-character limit: kept whole, not cut short.
                      PathCase{"/h", nullptr, longSubFolder.c_str(), "App", 1,
                               "/h/Library/Kestrova/" + longSubFolder + "/Logs/App.1.log"}));

TEST(CLog, PathUsesTheUserDatabaseHomeAndTheRunningExecutable)
{
    // HOME is not consulted; nothing is created and nothing pruned with the flag off.
    ScopedEnv home("HOME", "/nonexistent-home");
    // HOME is set to a folder that does not exist, so a path built from HOME would not match the
    // one from UserHomeFolder.
    const std::string userHome = CLog::UserHomeFolder();
    ASSERT_FALSE(userHome.empty());
    EXPECT_EQ(CLog::ExecutableName(), "logging_tests");

    CLog log(nullptr, nullptr, 5, false);
    EXPECT_EQ(log.GetLogFilePath(), userHome + "/Library/Kestrova/Logs/logging_tests." +
                                        std::to_string(::getpid()) + ".log");
    EXPECT_EQ(log.GetLogDirectory().string(), userHome + "/Library/Kestrova/Logs");
}

// Expected values follow atoi-like reading: "  9x" gives 9, "abc" and "" give 0, and an
// out-of-range number gives INT_MAX, 2147483647.
struct LevelCase
{
    const char* value; // null: not set
    int expected;
};

void PrintTo(const LevelCase& c, std::ostream* os)
{
    *os << (c.value != nullptr ? "\"" + std::string(c.value) + "\"" : "unset") << " -> "
        << c.expected;
}

class CLogLevelFromEnvironment : public ::testing::TestWithParam<LevelCase>
{
};

TEST_P(CLogLevelFromEnvironment, IsReadLikeAtoi)
{
    ScopedEnv env("KESTROVA_ENABLE_LOG", GetParam().value);
    CLog log(nullptr, nullptr, 5, false);
    EXPECT_EQ(static_cast<int>(log.GetLevel()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CLogLevelFromEnvironment,
                         ::testing::Values(LevelCase{nullptr, 5}, LevelCase{"7", 7},
                                           LevelCase{"abc", 0}, LevelCase{"", 0},
                                           LevelCase{"  9x", 9}, LevelCase{"-2", -2},
                                           LevelCase{"99999999999999", 2147483647}));

// "/App.77.log" expects "", not "/", so a file directly under the root has an empty directory.
struct DirectoryCase
{
    std::string filePath;
    std::string expected;
};

void PrintTo(const DirectoryCase& c, std::ostream* os)
{
    *os << "\"" << c.filePath << "\"";
}

class CLogDirectory : public ::testing::TestWithParam<DirectoryCase>
{
};

TEST_P(CLogDirectory, IsEverythingBeforeTheLastSlash)
{
    EXPECT_EQ(CLog::DirectoryOf(GetParam().filePath).string(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CLogDirectory,
    ::testing::Values(DirectoryCase{"/Users/demo/Library/Kestrova/Logs/App.77.log",
                                    "/Users/demo/Library/Kestrova/Logs"},
                      DirectoryCase{"App.77.log", ""}, DirectoryCase{"/App.77.log", ""},
                      DirectoryCase{"", ""}));

// Built with nullopt, getLogDirectory throws; the pruning test uses this to check the error is
// swallowed.
class FakeHandler : public ICLogRequestHandler
{
public:
    explicit FakeHandler(std::optional<std::string> directory)
        : directory(std::move(directory))
    {
    }
    void logMessage(CLogLevel, const std::string&) override {}
    CLogLevel getLogLevel() override { return CLogLevelInfo; }
    Kestrova::Filesystem::path getLogDirectory() override
    {
        if (!directory)
            throw std::runtime_error("no directory");
        return *directory;
    }

private:
    std::optional<std::string> directory;
};

TEST(CLog, InstalledHandlerAnswersForTheDirectory)
{
    CLog log(nullptr, nullptr, 5, false);
    FakeHandler handler(std::string("/somewhere/else/"));
    log.SetRequestHandler(&handler);
    // The trailing slash is kept as the handler returned it.
    EXPECT_EQ(log.GetLogDirectory().string(), "/somewhere/else/");
}

// A log folder with files of known names and ages.
class CLogPruning : public ::testing::Test
{
protected:
    using Clock = std::chrono::system_clock;

    void SetUp() override { ASSERT_EQ(::mkdir(folder().c_str(), 0755), 0); }

    std::string folder() const { return temp / "Logs"; }
    std::string at(const std::string& name) const { return folder() + "/" + name; }

    // lutimes sets access and modification time on the path itself, and on the link rather than
    // its target when the path is a link.
    void age(const std::string& path, std::chrono::hours howOld)
    {
        const auto when = Clock::to_time_t(now - howOld);
        const timeval times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
    }

    void file(const std::string& name, std::chrono::hours howOld)
    {
        writeFile(at(name), "x");
        age(at(name), howOld);
    }

    bool present(const std::string& name) const
    {
        struct stat st
        {
        };
        // lstat counts a dangling link as present.
        return ::lstat(at(name).c_str(), &st) == 0;
    }

    static constexpr std::chrono::hours days(int n) { return std::chrono::hours(24 * n); }

    TempDir temp;
    // Captured once and passed to RemoveOldLogFilesIn, so ages are measured from the same instant
    // the files were aged from.
    const Clock::time_point now = Clock::now();
};

// Only lowercase ".log" files with a name before the extension, at least seven days old and
// directly in the folder, are removed. Links are judged by their target: link.log goes, while
// dirlink.log (a folder) and dangling.log stay.
TEST_F(CLogPruning, RemovesOnlyWeekOldLogFilesDirectlyInTheFolder)
{
    file("a.log", days(8));
    file("fresh.log", days(6));
    file("a.LOG", days(30));
    file("a.log.1", days(30));
    file("a.txt", days(30));
    file(".log", days(30));
    ASSERT_EQ(::mkdir(at("old.log").c_str(), 0755), 0);
    age(at("old.log"), days(30));
    ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
    file("sub/deep.log", days(30));
    // A link is judged by what it points to, and the link itself is what goes.
    writeFile(temp / "target", "x");
    age(temp / "target", days(30));
    ASSERT_EQ(::symlink((temp / "target").c_str(), at("link.log").c_str()), 0);
    ASSERT_EQ(::symlink(at("sub").c_str(), at("dirlink.log").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent/x", at("dangling.log").c_str()), 0);

    CLog::RemoveOldLogFilesIn(folder(), now);

    EXPECT_FALSE(present("a.log"));
    EXPECT_FALSE(present("link.log"));
    EXPECT_TRUE(::access((temp / "target").c_str(), F_OK) == 0);
    for (const char* kept : {"fresh.log", "a.LOG", "a.log.1", "a.txt", ".log", "old.log",
                             "sub/deep.log", "dirlink.log", "dangling.log"})
        EXPECT_TRUE(present(kept)) << kept;
}

// Exactly 168 hours old is removed and 167 hours is kept, so the cut-off is inclusive.
TEST_F(CLogPruning, FileExactlyAtTheCutOffGoes)
{
    file("edge.log", days(7));
    file("younger.log", days(7) - std::chrono::hours(1));
    CLog::RemoveOldLogFilesIn(folder(), now);
    EXPECT_FALSE(present("edge.log"));
    EXPECT_TRUE(present("younger.log"));
}

TEST_F(CLogPruning, LinkInTheFoldersPlaceIsNotFollowed)
{
    // Someone else's folder behind a link where the log folder belongs keeps its files,
    // and the CLog remembers the folder so that the program can say why it was left alone.
    const std::string elsewhere = temp / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    writeFile(elsewhere + "/a.log", "x");
    age(elsewhere + "/a.log", days(30));
    const std::string linked = temp / "LinkedLogs";
    ASSERT_EQ(::symlink(elsewhere.c_str(), linked.c_str()), 0);

    EXPECT_EQ(CLog::RemoveOldLogFilesIn(linked, now), CLog::CLogPruning::FolderIsLink);
    EXPECT_EQ(::access((elsewhere + "/a.log").c_str(), F_OK), 0);

    CLog log(nullptr, nullptr, 5, false);
    // Empty until a pruning run has met a linked folder.
    EXPECT_TRUE(log.GetLinkedLogFolder().string().empty());
    FakeHandler handler(linked);
    log.SetRequestHandler(&handler);
    log.RemoveOldLogFiles();
    EXPECT_EQ(::access((elsewhere + "/a.log").c_str(), F_OK), 0);
    EXPECT_EQ(log.GetLinkedLogFolder().string(), linked);

    // A real folder is pruned and reported as done.
    file("old.log", days(8));
    EXPECT_EQ(CLog::RemoveOldLogFilesIn(folder(), now), CLog::CLogPruning::Done);
    EXPECT_FALSE(present("old.log"));
}

TEST_F(CLogPruning, MissingFolderIsNotAnError)
{
    // Both a missing folder and an empty path report Done.
    EXPECT_EQ(CLog::RemoveOldLogFilesIn(temp / "missing", now), CLog::CLogPruning::Done);
    EXPECT_EQ(CLog::RemoveOldLogFilesIn(Kestrova::Filesystem::path(), now),
              CLog::CLogPruning::Done);
}

TEST_F(CLogPruning, RunsOnTheDirectoryTheCLogReports)
{
    file("a.log", days(8));
    CLog log(nullptr, nullptr, 5, false);
    FakeHandler handler(folder());
    log.SetRequestHandler(&handler);
    log.RemoveOldLogFiles();
    EXPECT_FALSE(present("a.log"));

    // A handler that throws ends the pruning quietly.
    FakeHandler failing(std::nullopt);
    log.SetRequestHandler(&failing);
    // The throwing handler's error must not escape RemoveOldLogFiles.
    EXPECT_NO_THROW(log.RemoveOldLogFiles());
}
} // namespace
