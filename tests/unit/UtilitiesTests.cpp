#include <InstallerCore/Utilities.h>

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

struct PlistCase
{
    std::string name;
    std::string infoPlist; // empty: no Info.plist at all
    Version expected;
};

class FileVersion : public ::testing::TestWithParam<PlistCase>
{
protected:
    TestSupport::TempDir dir;
};

TEST_P(FileVersion, ReadsCFBundleVersionOverZero)
{
    const auto bundle = dir / "Inst.app";
    ::mkdir(bundle.c_str(), 0755);
    ::mkdir((bundle + "/Contents").c_str(), 0755);
    if (!GetParam().infoPlist.empty())
        TestSupport::writeFile(bundle + "/Contents/Info.plist", GetParam().infoPlist);
    EXPECT_EQ(getFileVersion(bundle), GetParam().expected);
}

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

struct ExecutableCase
{
    std::string executable;
    std::string bundle;
};

class BundlePath : public ::testing::TestWithParam<ExecutableCase>
{
};

TEST_P(BundlePath, ThreeLevelsUpOnlyInsideAnAppBundle)
{
    EXPECT_EQ(OnlineInstaller::Core::bundlePathForExecutable(GetParam().executable).string(),
              GetParam().bundle);
}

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

TEST(CurrentBundlePath, TheTestProgramsOwnFolder)
{
    const auto expected = juce::File::getSpecialLocation(juce::File::currentExecutableFile)
                              .getParentDirectory()
                              .getFullPathName()
                              .toStdString();
    EXPECT_EQ(OnlineInstaller::Core::currentBundlePath().string(), expected);
}

class Unzip : public ::testing::Test
{
protected:
    TestSupport::TempDir dir;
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
        run("cd '" + source + "' && /usr/bin/zip -qr '" + archive + "' Inst.app 'top level.txt'");
    }

    static void run(const std::string& command)
    {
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
    EXPECT_EQ(unzipBundle(archive, out), 0);
    expectUnpacked();
}

TEST_F(Unzip, FailuresAreNonZeroStatuses)
{
    const auto notAnArchive = dir / "not.zip";
    TestSupport::writeFile(notAnArchive, "this is not a zip archive");
    EXPECT_NE(unzipBundle(notAnArchive, out), 0);
    EXPECT_NE(unzipBundle(dir / "missing.zip", out), 0);
    EXPECT_NE(unzipBundle(archive, dir / "no such folder"), 0);
}

TEST_F(Unzip, TwoEntriesOfOneNameDoNotWaitForAnAnswer)
{
    const auto duplicates = dir / "duplicates.zip";
    run("python3 -W ignore -c \"import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    z.writestr('same.txt', 'first')\n"
        "    z.writestr('same.txt', 'second')\n\" '" +
        duplicates + "'");
    // unzip counts the skipped entry as a warning; what matters is that it returns.
    (void)unzipBundle(duplicates, out);
    EXPECT_EQ(TestSupport::readFile(out + "/same.txt"), "first");
}

struct OptionVariable
{
    const char* name;
    const char* value;
};

class UnzipEnvironment : public Unzip, public ::testing::WithParamInterface<OptionVariable>
{
};

TEST_P(UnzipEnvironment, InheritedOptionsAreIgnored)
{
    TestSupport::ScopedEnv env(GetParam().name, GetParam().value);
    EXPECT_EQ(unzipBundle(archive, out), 0);
    expectUnpacked();
}

INSTANTIATE_TEST_SUITE_P(Variables, UnzipEnvironment,
                         ::testing::Values(OptionVariable{"UNZIP", "-x"},
                                           OptionVariable{"UNZIP", "-l"},
                                           OptionVariable{"UNZIPOPT", "-l"}));

// ---- An unzip that never ends by itself: its archive is a fifo nobody writes ----------

struct ProcessEntry
{
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
};

// The running processes named unzip whose parent is the given process.
std::vector<ProcessEntry> unzipChildrenOf(pid_t parent)
{
    std::vector<ProcessEntry> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return found;
    while (const dirent* entry = ::readdir(proc))
    {
        const std::string stat =
            TestSupport::readFile(std::string("/proc/") + entry->d_name + "/stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos ||
            stat.substr(open + 1, close - open - 1) != "unzip")
            continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        ProcessEntry process;
        fields >> state >> process.parent >> process.group;
        process.pid = std::atoi(entry->d_name);
        if (process.parent == parent && state != 'Z')
            found.push_back(process);
    }
    ::closedir(proc);
    return found;
}

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::seconds limit = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class StuckUnzip : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }

    TestSupport::TempDir dir;
    std::string fifo = dir / "never.zip";
};

TEST_F(StuckUnzip, RunsInAGroupOfItsOwnAndCancellingEndsItPromptly)
{
    std::atomic<bool> cancel{false};
    int status = 0;
    std::thread worker([&] { status = unzipBundle(fifo, dir.path(), &cancel); });

    std::vector<ProcessEntry> children;
    EXPECT_TRUE(waitUntil([&] { return !(children = unzipChildrenOf(::getpid())).empty(); }));
    if (!children.empty())
    {
        EXPECT_EQ(children.front().group, children.front().pid);
        EXPECT_NE(children.front().group, ::getpgrp());
    }

    const auto cancelledAt = std::chrono::steady_clock::now();
    cancel = true;
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::seconds(5));
    EXPECT_NE(status, 0);
    EXPECT_TRUE(unzipChildrenOf(::getpid()).empty());
}

TEST_F(StuckUnzip, AlreadyCancelledStartsNothing)
{
    const std::atomic<bool> cancel{true};
    EXPECT_NE(unzipBundle(fifo, dir.path(), &cancel), 0);
}

// Run by the next test in a process of its own, which it then kills.
TEST(UnzipChild, DISABLED_WaitsForEver)
{
    const char* fifo = std::getenv("OSTREL_TEST_FIFO");
    ASSERT_NE(fifo, nullptr);
    (void)unzipBundle(fifo, "/");
}

TEST_F(StuckUnzip, DiesWithAProgramThatIsKilled)
{
    auto args = TestSupport::runOnlyArguments("UnzipChild.DISABLED_WaitsForEver");
    const std::string self = args.front();
    const auto argv = TestSupport::argumentVector(args);
    TestSupport::ScopedEnv env("OSTREL_TEST_FIFO", fifo.c_str());
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t program = 0;
    ASSERT_EQ(::posix_spawn(&program, self.c_str(), &actions, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);

    std::vector<ProcessEntry> children;
    EXPECT_TRUE(waitUntil([&] { return !(children = unzipChildrenOf(program)).empty(); }));
    ::kill(program, SIGKILL);
    int status = 0;
    ::waitpid(program, &status, 0);
    ASSERT_FALSE(children.empty());
    const pid_t unzip = children.front().pid;
    EXPECT_TRUE(waitUntil(
        [&]
        {
            const auto stat = TestSupport::readFile("/proc/" + std::to_string(unzip) + "/stat");
            return stat.empty() || stat.find(") Z") != std::string::npos;
        }))
        << "unzip " << unzip << " outlived its program";
}
} // namespace
