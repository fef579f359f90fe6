// Show log: the desktop's opener, found on PATH, gets the log file (or its folder) as its
// one argument. A fake opener records what it was given.

#include <InstallerCore/LogOpener.h>
#include <TempDir.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{
using OnlineInstaller::Core::findProgramOnPath;
using OnlineInstaller::Core::openLog;
using TestSupport::readFile;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;
using TestSupport::writeFile;

class ShowLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::mkdir(bin.c_str(), 0755);
        ::mkdir(logs.c_str(), 0755);
        writeFile(logFile, "[12:00:00] [Bootstrapper] [info] Version: 3.0.0.35\n");
    }

    // An opener that writes its argument count and arguments, one a line.
    void installOpener(const std::string& firstLine = "#!/bin/sh")
    {
        writeFile(bin + "/xdg-open", firstLine + "\n{ echo \"$#\"; printf '%s\\n' \"$@\"; } > '" +
                                         record + ".part' && mv '" + record + ".part' '" + record +
                                         "'\n");
        ::chmod((bin + "/xdg-open").c_str(), 0755);
    }

    // The opener runs detached: wait for its record.
    std::string recorded() const
    {
        for (int i = 0; i < 100 && readFile(record).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return readFile(record);
    }

    TempDir dir;
    const std::string bin = dir / "bin";
    const std::string logs = dir / "Application Support Logs";
    const std::string logFile = logs + "/Installer_2026.12.17.log";
    const std::string record = dir / "opened.txt";
    ScopedEnv path{"PATH", (bin + ":/usr/bin:/bin").c_str()};
};

TEST_F(ShowLog, TheLogFileIsTheOpenersOneArgument)
{
    installOpener();
    const auto result = openLog(logFile);
    EXPECT_EQ(result.opened.string(), logFile);
    EXPECT_EQ(result.whyNot, "");
    EXPECT_EQ(recorded(), "1\n" + logFile + "\n");
}

TEST_F(ShowLog, WithoutTheFileItsFolderIsOpened)
{
    installOpener();
    ::unlink(logFile.c_str());
    const auto result = openLog(logFile);
    EXPECT_EQ(result.opened.string(), logs);
    EXPECT_EQ(recorded(), "1\n" + logs + "\n");
}

TEST_F(ShowLog, NothingOpenedSaysWhy)
{
    {
        // No opener anywhere on PATH.
        ScopedEnv onlyBin("PATH", bin.c_str());
        const auto result = openLog(logFile);
        EXPECT_TRUE(result.opened.empty());
        EXPECT_NE(result.whyNot.find("xdg-open"), std::string::npos) << result.whyNot;
    }
    {
        // An opener that cannot be started: the file fails, then the folder.
        installOpener("#!/nonexistent/interpreter");
        const auto result = openLog(logFile);
        EXPECT_TRUE(result.opened.empty());
        EXPECT_NE(result.whyNot.find(logFile), std::string::npos) << result.whyNot;
        EXPECT_NE(result.whyNot.find(logs + ":"), std::string::npos) << result.whyNot;
    }
    {
        // No log file known (logging never set up): nothing is handed to the opener.
        installOpener();
        for (const char* unknown : {"", "Installer.log"})
        {
            const auto result = openLog(unknown);
            EXPECT_TRUE(result.opened.empty()) << unknown;
            EXPECT_FALSE(result.whyNot.empty()) << unknown;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(readFile(record), "");
    }
}

TEST_F(ShowLog, OnlyAbsoluteFoldersOfPathAreSearched)
{
    installOpener();
    ::mkdir((dir / "relative").c_str(), 0755);
    ASSERT_EQ(::symlink((bin + "/xdg-open").c_str(), (dir / "relative/xdg-open").c_str()), 0);
    // Relative entries would be looked up from here.
    char* before = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    {
        ScopedEnv relative("PATH", "relative::.");
        EXPECT_FALSE(findProgramOnPath("xdg-open").has_value());
    }
    {
        ScopedEnv both("PATH", ("relative:" + bin).c_str());
        EXPECT_EQ(findProgramOnPath("xdg-open")->string(), bin + "/xdg-open");
    }
    EXPECT_FALSE(findProgramOnPath("../bin/xdg-open").has_value());
    EXPECT_EQ(::chdir(before), 0);
    ::free(before);
}
} // namespace
