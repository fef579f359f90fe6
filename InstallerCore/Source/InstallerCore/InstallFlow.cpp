#include "InstallFlow.h"

#include "FailureMessage.h"

#include <Kestrova/ExceptionFormat.h>
#include <Kestrova/Log.h>
#include <OstrelCore/Process.h>

#include <juce_events/juce_events.h>
#include <spdlog/spdlog.h>

#include <new>
#include <utility>

namespace OnlineInstaller::Core
{
namespace
{
bool worthAnotherFetch(FailureKind kind)
{
    // Two halves of different files can pass every check of the transfer; only what the
    // bytes themselves decide is mended by fetching them again.
    return kind == FailureKind::damagedArchive || kind == FailureKind::badSignature;
}

// Runs failure through the handlers as an exception of this system: its cause, and the
// text for the record.
FlowError asFlowError(const std::exception_ptr& failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const FlowError& e)
    {
        return e;
    }
    catch (const std::bad_alloc&)
    {
        return FlowError("not enough memory", {FailureKind::outOfMemory});
    }
    catch (const std::exception& e)
    {
        return FlowError(e.what(), failureCauseOf(e));
    }
    catch (...)
    {
        return FlowError("an exception of unknown type", {FailureKind::other});
    }
}
} // namespace

UnpackStep onceWhole(WholeArchiveStep step)
{
    return [step = std::move(step)](const Kestrova::Filesystem::path& archive, ArchiveFeed& feed,
                                    const std::atomic<bool>& cancel)
    {
        std::uint64_t size = 0;
        std::shared_ptr<OstrelCore::FileHandle> file;
        for (auto generation = feed.generation(); !feed.waitForWhole(generation, &size, &file);
             generation = feed.generation())
            if (feed.isStopped() || cancel || generation == feed.generation())
                throw FlowError("the unpack was stopped", FailureCause{FailureKind::other});
        return step(archive, cancel);
    };
}

bool launchVerifiedInstaller(const VerifiedInstaller& installer,
                             const OstrelCore::CommandLineArguments& arguments)
{
    OstrelCore::Process::ProcessLaunchInfo request;
    request.path = installer.appPath;
    request.flags = OstrelCore::Process::LaunchFlags::ordinary;
    request.opened = installer.openedProgram();
    request.arguments = arguments;
    return OstrelCore::Process::runProcess(request);
}

// Shared with every posted job; cleared when the flow goes, so a job still queued then finds
// nothing to run against.
struct InstallFlow::Lifeline
{
    InstallFlow* flow;
};

// Hears one transfer on the task's thread and hands each report to the message thread,
// marked with the transfer it belongs to.
class InstallFlow::Relay final : public DownloadListener
{
public:
    Relay(std::shared_ptr<Lifeline> lifeToUse, std::uint64_t serialToUse)
        : life(std::move(lifeToUse))
        , serial(serialToUse)
    {
    }

    void progress(juce::URL::DownloadTask*, juce::int64 bytesDownloaded,
                  juce::int64 totalLength) override
    {
        post([bytesDownloaded, totalLength](InstallFlow& flow)
             { flow.listener.flowProgress(bytesDownloaded, totalLength); });
    }

    void reconnecting(juce::URL::DownloadTask*) override
    {
        post([](InstallFlow& flow) { flow.listener.flowReconnecting(); });
    }

    void finished(juce::URL::DownloadTask*, bool) override
    {
        post([serial = serial](InstallFlow& flow) { flow.onTransferFinished(serial); });
    }

private:
    template <typename Job>
    void post(Job job)
    {
        // Posting allocates; a failure here must not unwind into the transfer's thread.
        try
        {
            juce::MessageManager::callAsync(
                [life = life, serial = serial, job = std::move(job)]
                {
                    if (life->flow != nullptr && life->flow->transferSerial == serial)
                        job(*life->flow);
                });
        }
        catch (...)
        {
        }
    }

    const std::shared_ptr<Lifeline> life;
    const std::uint64_t serial;
};

InstallFlow::InstallFlow(InstallFlowSettings settingsToUse, InstallFlowListener& listenerToUse)
    : settings(std::move(settingsToUse))
    , listener(listenerToUse)
    , lifeline(std::make_shared<Lifeline>(Lifeline{this}))
{
}

InstallFlow::~InstallFlow()
{
    close();
    lifeline->flow = nullptr;
}

void InstallFlow::close()
{
    if (closed)
        return;
    closed = true;
    if (task != nullptr && !task->hasFinished())
        spdlog::debug("terminating unfinished download task");
    stopTransfer();
    stopUnpack();
}

void InstallFlow::stopTransfer()
{
    ++transferSerial; // reports of the old transfer still queued are dropped
    task.reset();     // cancels it; its destructor does not wait on the network
    relay.reset();
}

void InstallFlow::stopUnpack()
{
    ++unpackSerial; // a result still queued is dropped
    earlyUnpack.reset();
    if (unpackCancel != nullptr)
        *unpackCancel = true;
    if (unpackFeed != nullptr)
        unpackFeed->stop();
    // The step stops at its next check once told; it never waits on the network.
    if (unpackWorker.joinable())
        unpackWorker.join();
    unpackCancel.reset();
    unpackFeed.reset();
}

void InstallFlow::start()
{
    if (closed)
        return;
    refetched = false;
    stopUnpack();
    startTransfer(!settings.download.resume);
}

void InstallFlow::startTransfer(bool fromStart)
{
    try
    {
        spdlog::debug("download location: {}", Kestrova::PathToString(settings.archive));
        spdlog::debug("downloading from {}", settings.address.toStdString());

        // The step of an earlier transfer goes first: the new one reads the new file.
        stopUnpack();
        const auto feed = std::make_shared<ArchiveFeed>();

        // Connecting, and trying again, happen on the task's thread: this returns at once.
        auto options = settings.download;
        options.resume = !fromStart;
        options.feed = feed;
        const auto serial = transferSerial + 1;
        auto newRelay = std::make_unique<Relay>(lifeline, serial);
        auto newTask = downloadToFile(settings.address, juce::File(settings.archive.string()),
                                      newRelay.get(), options);
        // An earlier transfer goes once the new one runs.
        stopTransfer();
        transferSerial = serial;
        relay = std::move(newRelay);
        task = std::move(newTask);
        if (task == nullptr)
            throw FlowError(Kestrova::Log::formatStringMessage("download task not created"),
                            {FailureKind::other});
        // Unpacking and checking a large installer takes seconds: it runs beside the message
        // thread, so the window keeps painting and answers its close button meanwhile, and
        // it begins while the archive is still arriving.
        startUnpack(feed);
    }
    catch (const std::exception& e)
    {
        spdlog::error("failed to start download: {}", e);
        fail(failureCauseOf(e));
    }
}

void InstallFlow::onTransferFinished(std::uint64_t serial)
{
    if (closed || task == nullptr || serial != transferSerial)
        return;
    spdlog::debug("download finished");
    if (const auto failure = task->failure())
    {
        stopTransfer();
        stopUnpack();
        // A server that was never reached gives the records of a download that could not
        // start, written once the last attempt has failed.
        if (!failure->answered)
        {
            spdlog::error("no answer from the update server: {}", failure->text);
            const FlowError error(Kestrova::Log::formatStringMessage("download task not created"),
                                  failure->cause);
            spdlog::error("failed to start download: {}", error);
        }
        else
        {
            const FlowError error(failure->text, failure->cause);
            spdlog::error("download failed: {}", error);
        }
        fail(failure->cause);
        return;
    }

    try
    {
        transferResumed = task->wasResumed();
        // The task's own reports come before each block is written: report the end as well.
        listener.flowProgress(task->getLengthDownloaded(), task->getTotalLength());
        stopTransfer();
        if (earlyUnpack)
        {
            auto result = std::move(*earlyUnpack);
            earlyUnpack.reset();
            afterUnpack(result);
        }
    }
    catch (const std::exception& e)
    {
        spdlog::error("download failed: {}", e);
        fail(failureCauseOf(e));
    }
}

void InstallFlow::startUnpack(const std::shared_ptr<ArchiveFeed>& feed)
{
    unpackCancel = std::make_shared<std::atomic<bool>>(false);
    unpackFeed = feed;
    const UnpackStep step = settings.unpack
                                ? settings.unpack
                                : [](const Kestrova::Filesystem::path& zip, ArchiveFeed& arriving,
                                     const std::atomic<bool>& cancel)
    {
        return unpackWhileArriving(zip, arriving, buildInstallerCheck(), &cancel);
    };
    unpackWorker = std::thread(
        [step, archive = settings.archive, feed, cancel = unpackCancel, life = lifeline,
         serial = unpackSerial]
        {
            Unpacked result;
            try
            {
                result.installer =
                    std::make_shared<VerifiedInstaller>(step(archive, *feed, *cancel));
            }
            catch (...)
            {
                result.failure = std::current_exception();
            }
            try
            {
                juce::MessageManager::callAsync(
                    [life, serial, result]
                    {
                        if (life->flow != nullptr)
                            life->flow->onUnpacked(serial, result);
                    });
            }
            catch (...)
            {
                // Nothing can reach the message thread: the flow stays where it is.
            }
        });
}

void InstallFlow::onUnpacked(std::uint64_t serial, Unpacked result)
{
    // Closing, or a newer transfer: whatever the unpack came to, nothing is started now.
    if (closed || serial != unpackSerial)
        return;
    if (unpackWorker.joinable())
        unpackWorker.join();
    unpackCancel.reset();
    unpackFeed.reset();
    // The transfer's end is still to be heard: what it comes to decides first.
    if (task != nullptr)
    {
        earlyUnpack = std::move(result);
        return;
    }
    afterUnpack(result);
}

void InstallFlow::afterUnpack(const Unpacked& result)
{
    if (result.failure != nullptr)
    {
        const auto error = asFlowError(result.failure);
        if (transferResumed && !refetched && worthAnotherFetch(error.cause().kind))
        {
            // Once per run, from byte 0; whatever that fetch comes to is final.
            refetched = true;
            spdlog::info("the resumed archive did not unpack and verify ({}): fetching it again "
                         "from the start",
                         error.what());
            startTransfer(true);
            return;
        }
        spdlog::error("download failed: {}", error);
        fail(error.cause());
        return;
    }
    try
    {
        launch(*result.installer);
    }
    catch (...)
    {
        const auto error = asFlowError(std::current_exception());
        spdlog::error("download failed: {}", error);
        fail(error.cause());
    }
}

void InstallFlow::launch(const VerifiedInstaller& installer)
{
    const bool started = settings.launch
                             ? settings.launch(installer, settings.launchArguments)
                             : launchVerifiedInstaller(installer, settings.launchArguments);
    if (started)
    {
        listener.flowLaunched();
        return;
    }
    spdlog::error("failed to launch installer with admin priveleges");
    fail({FailureKind::launchFailed});
}

void InstallFlow::fail(const FailureCause& cause)
{
    listener.flowFailed(cause);
}
} // namespace OnlineInstaller::Core
