#pragma once

#include "Accessibility.h"

#include <InstallerCore/FailureCause.h>
#include <InstallerCore/FailureMessage.h>
#include <InstallerCore/InstallFlow.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace OnlineInstaller::Core
{
class ProgressBar;
namespace Laf
{
class Context;
} // namespace Laf
} // namespace OnlineInstaller::Core

class FailurePanel;

// The window's one view: logo, status line, progress line, progress bar and, in test mode,
// the red "TestEnv" marker. It shows the install flow's state (download, unpack, check,
// launch) and "Failed..." when any of that goes wrong, with the cause in plain words and the
// buttons "Try again" and "Show log", and passes the user's actions on to the flow.
class DownloadView : public juce::Component, public OnlineInstaller::Core::InstallFlowListener
{
public:
    DownloadView();
    ~DownloadView() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    // A progress report, shown once the jobs posted before it have run.
    void progress(juce::URL::DownloadTask* task, juce::int64 bytesDownloaded,
                  juce::int64 totalLength);

    // Starts a run of the install flow towards the build's update server.
    void startDownload();

    // The flow's reports, on the message thread.
    void flowProgress(std::int64_t bytesDownloaded, std::int64_t totalLength) override;
    void flowReconnecting() override;
    void flowFailed(const OnlineInstaller::Core::FailureCause& cause) override;
    void flowLaunched() override;
    // Shows "Failed..." and the cause's sentence; the default cause is "other".
    void showError(const OnlineInstaller::Core::FailureCause& cause = {});

    // "Try again": back to "Preparing installer..." and the whole way again, from a new
    // download.
    void tryAgain();
    // "Show log": opens the day's log file, or its folder; says so when neither opens.
    void showLog();
    // The window is closing: an unpack or check under way stops, and nothing is started.
    void stopFlow();
    // The window has become the active one.
    void windowActivated();

    // The address the installer archive is fetched from, for the given installer name.
    static juce::String requestAddress(const juce::String& installerName);
    // The progress line for a report: the whole percentage of the total and the total in
    // megabytes, or only the megabytes received when no total is known; in the window's
    // language, or in English for the log.
    static juce::String progressText(
        juce::int64 bytesDownloaded, juce::int64 totalLength,
        OnlineInstaller::Core::Wording wording = OnlineInstaller::Core::Wording::translated);

    // For tests and tools: the children as they stand.
    juce::Label& getStatusLabel() const { return *statusLabel; }
    juce::Label& getProgressLabel() const { return *progressLabel; }
    juce::Label& getTestLabel() const { return *testLabel; }
    OnlineInstaller::Core::ProgressBar& getProgressBar() const { return *progressBar; }
    bool hasDownloadTask() const { return flow != nullptr && flow->isTransferring(); }
    FailurePanel& getFailurePanel() const { return *failurePanel; }
    // The failure screen is up: cause and buttons showing.
    bool isShowingFailure() const;

    // What assistive technologies are told the view shows, and who is told of changes.
    OnlineInstaller::Accessibility::ViewState accessibleState() const;
    void setAccessibilityObserver(OnlineInstaller::Accessibility::Observer* observer);

private:
    // Runs job on the message thread later, in posting order, unless the view has gone by then.
    void post(std::function<void(DownloadView&)> job);
    // Shows a download report; true when anything shown changed.
    bool onProgress(juce::int64 bytesDownloaded, juce::int64 totalLength);
    // The failure screen itself: status, cause, buttons, and a call for attention.
    void presentFailure(const OnlineInstaller::Core::FailureCause& cause);
    void askForAttention(bool wanted);
    void tellAccessibility();

    std::unique_ptr<OnlineInstaller::Core::ProgressBar> progressBar;
    std::unique_ptr<OnlineInstaller::Core::Laf::Context> lafContext;
    std::unique_ptr<OnlineInstaller::Core::InstallFlow> flow;
    std::unique_ptr<juce::Label> statusLabel;
    std::unique_ptr<juce::Label> progressLabel;
    std::unique_ptr<juce::Label> testLabel;
    std::unique_ptr<FailurePanel> failurePanel;
    OnlineInstaller::Accessibility::Observer* accessibility = nullptr;

    // Shared with every posted job; cleared when the view goes, so a job still queued then
    // finds nothing to run against.
    struct Lifeline
    {
        DownloadView* view;
    };
    std::shared_ptr<Lifeline> lifeline;
    // Set once the window closes: nothing starts again.
    bool closing = false;

    // The status line reads "Reconnecting..." while the download waits to try again.
    bool reconnectingShown = false;
    // The whole percentage last shown by this view; -1 while the placeholder shows.
    int lastPercentage = -1;
};
