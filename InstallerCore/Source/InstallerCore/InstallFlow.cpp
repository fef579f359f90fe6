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
    if (unpackCancel != nullptr)
        *unpackCancel = true;
    // The step stops at its next check once told; it never waits on the network.
    if (unpackWorker.joinable())
        unpackWorker.join();
    unpackCancel.reset();
}

void InstallFlow::start()
{
    if (closed)
        return;
    ++run;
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

        // Connecting, and trying again, happen on the task's thread: this returns at once.
        auto options = settings.download;
        options.resume = !fromStart;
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
        const bool resumed = task->wasResumed();
        // The task's own reports come before each block is written: report the end as well.
        listener.flowProgress(task->getLengthDownloaded(), task->getTotalLength());
        const auto archive =
            Kestrova::Filesystem::path(task->getTargetLocation().getFullPathName().toStdString());
        stopTransfer();

        // Unpacking and checking a large installer takes seconds: it runs beside the message
        // thread, so the window keeps painting and answers its close button meanwhile.
        stopUnpack();
        unpackCancel = std::make_shared<std::atomic<bool>>(false);
        const UnpackStep step = settings.unpack ? settings.unpack
                                                : [](const Kestrova::Filesystem::path& zip,
                                                     const std::atomic<bool>& cancel)
        {
            return unpackAndVerify(zip, &cancel);
        };
        unpackWorker = std::thread(
            [step, archive, cancel = unpackCancel, life = lifeline, thisRun = run, resumed]
            {
                std::exception_ptr failure;
                std::shared_ptr<VerifiedInstaller> installer;
                try
                {
                    installer = std::make_shared<VerifiedInstaller>(step(archive, *cancel));
                }
                catch (...)
                {
                    failure = std::current_exception();
                }
                try
                {
                    juce::MessageManager::callAsync(
                        [life, failure, installer, thisRun, resumed]
                        {
                            if (life->flow == nullptr)
                                return;
                            life->flow->onUnpacked(thisRun, resumed, failure, installer);
                        });
                }
                catch (...)
                {
                    // Nothing can reach the message thread: the flow stays where it is.
                }
            });
    }
    catch (const std::exception& e)
    {
        spdlog::error("download failed: {}", e);
        fail(failureCauseOf(e));
    }
}

void InstallFlow::onUnpacked(std::uint64_t thisRun, bool resumed, const std::exception_ptr& failure,
                             const std::shared_ptr<VerifiedInstaller>& installer)
{
    // Closing, or a newer run: whatever the unpack came to, nothing is started now.
    if (closed || thisRun != run)
        return;
    if (unpackWorker.joinable())
        unpackWorker.join();
    unpackCancel.reset();

    if (failure != nullptr)
    {
        const auto error = asFlowError(failure);
        if (resumed && !refetched && worthAnotherFetch(error.cause().kind))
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
        launch(*installer);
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
