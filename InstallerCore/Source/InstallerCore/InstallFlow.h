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

// Turns the downloaded archive into a verified installer, or throws (a FlowError names the
// cause). Runs on a thread of its own; cancel is set when the flow closes or starts over.
using UnpackStep = std::function<VerifiedInstaller(const Kestrova::Filesystem::path& archive,
                                                   const std::atomic<bool>& cancel)>;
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
    // Empty: unpackAndVerify with the build's key and floor.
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

    void startTransfer(bool fromStart);
    void onTransferFinished(std::uint64_t serial);
    // resumed: the archive was put together from more than one request.
    void onUnpacked(std::uint64_t run, bool resumed, const std::exception_ptr& failure,
                    const std::shared_ptr<VerifiedInstaller>& installer);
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

    // The run under way; a result of an earlier one is dropped.
    std::uint64_t run = 0;
    bool refetched = false;
    bool closed = false;
};
} // namespace OnlineInstaller::Core
