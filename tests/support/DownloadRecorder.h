#pragma once

#include <InstallerCore/Download.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace TestSupport
{
// Records what a task reports, from whatever thread it reports on.
struct DownloadRecorder : OnlineInstaller::Core::DownloadListener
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
    void reconnecting(juce::URL::DownloadTask*) override { ++waits; }
    bool waitFinished(int seconds = 60)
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
    std::vector<bool> finishedOutcomes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return outcomes;
    }
    std::mutex mutex;
    std::vector<std::pair<juce::int64, juce::int64>> reports;
    std::vector<bool> outcomes;
    std::atomic<int> waits{0};
};

// Short waits and windows, so that giving up takes seconds rather than minutes.
inline OnlineInstaller::Core::DownloadOptions quickOptions()
{
    OnlineInstaller::Core::DownloadOptions options;
    auto& policy = options.policy;
    using namespace std::chrono_literals;
    policy.retryWaits = {50ms, 50ms, 50ms};
    policy.jitter = 0;
    policy.giveUpAfter = 60s;
    policy.connectTimeout = 2s;
    policy.stallTimeout = 2s;
    policy.lowSpeedWindow = 2s;
    return options;
}

} // namespace TestSupport
