// The download task and the download view against the local HTTPS update server. The
// process runs in a private mount namespace that trusts the test authority
// (scripts/with-test-ca.sh), under a virtual display.

#include "FakeApplication.h"
#include "LocalServers.h"
#include "TempDir.h"

#include <Application.h>
#include <DownloadView.h>

#include <InstallerCore/Components/ProgressBar.h>
#include <InstallerCore/Download.h>
#include <InstallerCore/Drawables.h>
#include <InstallerCore/LookAndFeel/Fonts.h>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

extern char** environ;

namespace
{
using TestSupport::TempDir;
using TestSupport::UpdateServer;

std::string randomBytes(size_t size)
{
    std::mt19937 generator(42);
    std::string bytes(size, '\0');
    for (auto& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// Records what a task reports, from whatever thread it reports on.
struct Recorder : juce::URL::DownloadTaskListener
{
    void progress(juce::URL::DownloadTask*, juce::int64 done, juce::int64 total) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        reports.emplace_back(done, total);
    }
    void finished(juce::URL::DownloadTask*, bool ok) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        outcomes.push_back(ok);
    }
    bool waitFinished(int seconds = 30)
    {
        for (int i = 0; i < seconds * 100; ++i)
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!outcomes.empty())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::mutex mutex;
    std::vector<std::pair<juce::int64, juce::int64>> reports;
    std::vector<bool> outcomes;
};

TEST(DownloadTask, BodyLandsOnDiskByteForByteWithBlockReports)
{
    const auto body = randomBytes(3 * 1024 * 1024 + 123);
    for (const bool announced : {true, false})
    {
        UpdateServer server(body, announced ? std::vector<std::string>{}
                                            : std::vector<std::string>{"--no-length"});
        TempDir dir;
        Recorder recorder;
        const juce::File target(dir / "archive.zip");
        TestSupport::writeFile(target.getFullPathName().toStdString(), "an earlier download");
        auto task = OnlineInstaller::Core::downloadToFile(server.address(), target, &recorder);
        ASSERT_NE(task, nullptr);
        ASSERT_TRUE(recorder.waitFinished());
        EXPECT_EQ(recorder.outcomes, std::vector<bool>{true});
        EXPECT_TRUE(task->hasFinished());
        EXPECT_EQ(TestSupport::readFile(target.getFullPathName().toStdString()), body);
        EXPECT_EQ(task->getLengthDownloaded(), static_cast<juce::int64>(body.size()));
        EXPECT_EQ(task->getTotalLength(), announced ? static_cast<juce::int64>(body.size()) : -1);
        EXPECT_EQ(task->statusCode(), 200);

        ASSERT_FALSE(recorder.reports.empty());
        EXPECT_EQ(recorder.reports.front().first, 0)
            << "the first report comes before anything is written";
        for (size_t i = 1; i < recorder.reports.size(); ++i)
            EXPECT_EQ(recorder.reports[i].first - recorder.reports[i - 1].first,
                      static_cast<juce::int64>(OnlineInstaller::Core::downloadBlockSize));
        for (const auto& [done, total] : recorder.reports)
            EXPECT_EQ(total, announced ? static_cast<juce::int64>(body.size()) : -1);
    }
}

TEST(DownloadTask, TruncatedTransferEndsWithFailure)
{
    UpdateServer server(randomBytes(2 * 1024 * 1024), {"--truncate-after", "1000000"});
    TempDir dir;
    Recorder recorder;
    auto task = OnlineInstaller::Core::downloadToFile(server.address(), juce::File(dir / "a.zip"),
                                                      &recorder);
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(recorder.waitFinished());
    EXPECT_EQ(recorder.outcomes, std::vector<bool>{false});
    EXPECT_LT(task->getLengthDownloaded(), task->getTotalLength());
}

TEST(DownloadTask, NoTaskWithoutAnAnswer)
{
    TempDir dir;
    struct Case
    {
        std::string address;
        const char* reason;
    };
    // A port nobody listens on, and a scheme other than HTTPS.
    for (const auto& c : {Case{"https://localhost:1/InstallerDownload.ashx", "onnect"},
                          Case{"http://localhost:1/InstallerDownload.ashx", "rotocol"}})
    {
        Recorder recorder;
        std::string whyNot;
        auto task = OnlineInstaller::Core::downloadToFile(c.address, juce::File(dir / "a.zip"),
                                                          &recorder, &whyNot);
        EXPECT_EQ(task, nullptr) << c.address;
        EXPECT_NE(whyNot.find(c.reason), std::string::npos) << whyNot;
        EXPECT_TRUE(recorder.outcomes.empty());
    }
}

TEST(DownloadTask, DestroyingTheTaskCancelsIt)
{
    UpdateServer server(randomBytes(8 * 1024 * 1024), {"--throttle", "1000000"});
    TempDir dir;
    Recorder recorder;
    auto task = OnlineInstaller::Core::downloadToFile(server.address(), juce::File(dir / "a.zip"),
                                                      &recorder);
    ASSERT_NE(task, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto before = std::chrono::steady_clock::now();
    task.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(recorder.outcomes.empty()) << "no callback after the task is gone";
}

using TestSupport::FakeApplication;

TEST(DownloadViewWithServer, ProgressEndsAtOneHundredPercentWhenTheUnpackFails)
{
    // A complete transfer of a body that is not an archive, from the update host the build
    // names: the view ends on "Failed..." with the progress line at the end of the transfer.
    TempDir home;
    TestSupport::ScopedEnv env("HOME", home.path().c_str());
    FakeApplication application;
    UpdateServer server(randomBytes(5 * 1024 * 1024 + 7), {}, "8443");
    if (!DownloadView::requestAddress("HalviumOstrel").startsWith("https://localhost:8443/"))
        GTEST_SKIP() << "the build's update host is not the local test server";

    DownloadView view;
    view.startDownload();
    for (int i = 0; i < 300 && view.getStatusLabel().getText() != "Failed..."; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
    EXPECT_EQ(view.getStatusLabel().getText(), "Failed...");
    EXPECT_EQ(view.getProgressLabel().getText(), "Downloaded 100% of 5.0MB");
    EXPECT_EQ(view.getProgressBar().getPercent(), 100u);
    EXPECT_FALSE(view.hasDownloadTask());
    EXPECT_EQ(application.quitRequests, 0);
}
} // namespace
