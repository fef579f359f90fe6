#pragma once

#include <Kestrova/Filesystem.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <exception>
#include <functional>
#include <memory>
#include <thread>

namespace OnlineInstaller::Core
{
class DownloadTask;
class ProgressBar;
namespace Laf
{
class Context;
} // namespace Laf
} // namespace OnlineInstaller::Core

// The window's one view: logo, status line, progress line, progress bar and, in test mode,
// the red "TestEnv" marker. It downloads the installer archive, unpacks it, verifies and
// starts the installer, and shows "Failed..." when any of that goes wrong.
class DownloadView : public juce::Component, public juce::URL::DownloadTaskListener
{
public:
    DownloadView();
    ~DownloadView() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    void finished(juce::URL::DownloadTask* task, bool success) override;
    void progress(juce::URL::DownloadTask* task, juce::int64 bytesDownloaded,
                  juce::int64 totalLength) override;

    void startDownload();
    void launchInstaller(const Kestrova::Filesystem::path& appPath);
    void showError();

    // The address the installer archive is fetched from, for the given installer name.
    static juce::String requestAddress(const juce::String& installerName);
    // The progress text for a report, or an empty text when the text does not change.
    static juce::String progressText(juce::int64 bytesDownloaded, juce::int64 totalLength);

    // For tests and tools: the children as they stand.
    juce::Label& getStatusLabel() const { return *statusLabel; }
    juce::Label& getProgressLabel() const { return *progressLabel; }
    juce::Label& getTestLabel() const { return *testLabel; }
    OnlineInstaller::Core::ProgressBar& getProgressBar() const { return *progressBar; }
    bool hasDownloadTask() const { return downloadTask != nullptr; }

private:
    // Runs job on the message thread later, in posting order, unless the view has gone by then.
    void post(std::function<void(DownloadView&)> job);
    void onProgress(juce::int64 bytesDownloaded, juce::int64 totalLength);
    void onFinished(juce::URL::DownloadTask* task);
    // Unpacks the archive into a fresh folder beside it and checks the installer found there;
    // runs off the message thread. Returns the installer's path; throws on failure.
    static Kestrova::Filesystem::path unpackAndVerify(const juce::File& archive);
    void onUnpacked(std::exception_ptr failure, const Kestrova::Filesystem::path& appPath);

    std::unique_ptr<OnlineInstaller::Core::ProgressBar> progressBar;
    std::unique_ptr<OnlineInstaller::Core::Laf::Context> lafContext;
    std::unique_ptr<OnlineInstaller::Core::DownloadTask> downloadTask;
    std::unique_ptr<juce::Label> statusLabel;
    std::unique_ptr<juce::Label> progressLabel;
    std::unique_ptr<juce::Label> testLabel;

    // Shared with every posted job; cleared when the view goes, so a job still queued then
    // finds nothing to run against.
    struct Lifeline
    {
        DownloadView* view;
    };
    std::shared_ptr<Lifeline> lifeline;
    std::thread unpackWorker;
};
