#pragma once

// The way from download to launch as one object: the transfer, the unpack-and-verify step
// beside the message thread, the one refetch of a resumed archive that failed, and the
// launch request. Whoever shows it (the download view) only listens and passes on actions.

#include "Download.h"
#include "FailureCause.h"
#include "Unpack.h"

#include <Kestrova/Filesystem.h>
#include <OstrelCore/CommandLineArguments.h>

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace OnlineInstaller::Core
{
// Hears the flow's state, always on the message thread and in the order it happened.
class InstallFlowListener
{
public:
    virtual ~InstallFlowListener() = default;
    // The archive's bytes so far and its total (-1 when the server announced none).
    virtual void flowProgress(std::int64_t bytesDownloaded, std::int64_t totalLength) = 0;
    // An attempt failed and the download waits before the next one.
    virtual void flowReconnecting() = 0;
    // The run ended without the installer started; its cause is for the screen, the log
    // has the records already.
    virtual void flowFailed(const FailureCause& cause) = 0;
    // The installer runs; the program's work is done.
    virtual void flowLaunched() = 0;
};

// Turns the archive into a verified installer, or throws (a FlowError names the cause). It
// begins with the transfer, on a thread of its own: feed tells how far the archive has
// arrived and when it is whole. cancel is set, and the feed stopped, when the flow closes or
// starts over, or the transfer fails; what the step comes to then is not looked at.
using UnpackStep = std::function<VerifiedInstaller(
    const Kestrova::Filesystem::path& archive, ArchiveFeed& feed, const std::atomic<bool>& cancel)>;
// A step that takes the archive only once it is whole.
using WholeArchiveStep = std::function<VerifiedInstaller(const Kestrova::Filesystem::path& archive,
                                                         const std::atomic<bool>& cancel)>;
// The step that waits for the whole archive, then runs step.
UnpackStep onceWhole(WholeArchiveStep step);
// Starts the verified installer with the arguments; true once it runs (a failure is logged
// by the step).
using LaunchStep = std::function<bool(const VerifiedInstaller& installer,
                                      const OstrelCore::CommandLineArguments& arguments)>;

struct InstallFlowSettings
{
    juce::String address;
    Kestrova::Filesystem::path archive;
    // The network's waits and limits; resume says whether a run may carry on from a partial
    // file left by an earlier one.
    DownloadOptions download;
    OstrelCore::CommandLineArguments launchArguments;
    // Empty: unpackWhileArriving with the build's key and floor.
    UnpackStep unpack;
    // Empty: launchVerifiedInstaller.
    LaunchStep launch;
};

// The ordinary launch of the program the check read, never looked up by path again.
[[nodiscard]] bool launchVerifiedInstaller(const VerifiedInstaller& installer,
                                           const OstrelCore::CommandLineArguments& arguments);

// Create, start and destroy on the message thread. Destroying or closing it is prompt
// whatever the network does: a transfer under way is cancelled, a lookup that cannot be
// cancelled is left behind, and nothing is reported afterwards.
class InstallFlow
{
public:
    InstallFlow(InstallFlowSettings settings, InstallFlowListener& listener);
    ~InstallFlow();
    InstallFlow(const InstallFlow&) = delete;
    InstallFlow& operator=(const InstallFlow&) = delete;

    // A new run: download, unpack and verify, launch. A run under way is given up first.
    // Each run may fetch the archive once more from byte 0, no more.
    void start();
    // Stops what runs and starts nothing more; start() does nothing afterwards.
    void close();

    bool isTransferring() const { return task != nullptr; }
    bool isClosed() const { return closed; }

private:
    class Relay;
    struct Lifeline;

    // What the unpack step came to.
    struct Unpacked
    {
        std::exception_ptr failure;
        std::shared_ptr<VerifiedInstaller> installer;
    };

    void startTransfer(bool fromStart);
    void startUnpack(const std::shared_ptr<ArchiveFeed>& feed);
    void onTransferFinished(std::uint64_t serial);
    void onUnpacked(std::uint64_t serial, Unpacked result);
    void afterUnpack(const Unpacked& result);
    void launch(const VerifiedInstaller& installer);
    void fail(const FailureCause& cause);
    void stopTransfer();
    void stopUnpack();

    const InstallFlowSettings settings;
    InstallFlowListener& listener;
    std::shared_ptr<Lifeline> lifeline;

    // The relay outlives its task: the task reports to it until it is destroyed.
    std::unique_ptr<Relay> relay;
    std::unique_ptr<DownloadTask> task;
    std::uint64_t transferSerial = 0;

    std::thread unpackWorker;
    std::shared_ptr<std::atomic<bool>> unpackCancel;
    std::shared_ptr<ArchiveFeed> unpackFeed;
    // The step under way; a result of an earlier one is dropped.
    std::uint64_t unpackSerial = 0;
    // The step's result, when it came before the transfer's end was heard.
    std::optional<Unpacked> earlyUnpack;
    // Whether the transfer that ended put the archive together from more than one request.
    bool transferResumed = false;

    bool refetched = false;
    bool closed = false;
};
} // namespace OnlineInstaller::Core
