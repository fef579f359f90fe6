#pragma once

#include "ArchiveFeed.h"
#include "FailureCause.h"
#include "ProxyRoutes.h"
#include "RetryPolicy.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace OnlineInstaller::Core
{
// Why a download ended without the archive.
struct TransferFailure
{
    FailureCause cause;
    // The technical account for the log: the last attempt's error.
    std::string text;
    // Whether the update server answered any request at all.
    bool answered = false;
};

// A listener that also hears when the download waits to try again.
class DownloadListener : public juce::URL::DownloadTaskListener
{
public:
    // An attempt failed and the task now waits before the next one; on the task's thread.
    virtual void reconnecting(juce::URL::DownloadTask*) {}
};

// A download under way. The framework's fields (isFinished(), getLengthDownloaded(), ...)
// are written once, when the transfer ends: read them after hasFinished(), which is safe to
// ask from any thread, or after finished has been called.
class DownloadTask : public juce::URL::DownloadTask
{
public:
    bool hasFinished() const noexcept { return ended.load(); }

    // Once finished has been called: why the download failed, or nothing when it succeeded.
    virtual std::optional<TransferFailure> failure() const = 0;
    // Once finished has been called: whether the archive was put together from more than one
    // request (a resume, within this run or from an earlier one).
    virtual bool wasResumed() const = 0;

protected:
    // Called by the transfer's thread when nothing more will arrive.
    void markFinished(juce::int64 bytesDownloaded, juce::int64 totalLength, bool failed) noexcept
    {
        downloaded = bytesDownloaded;
        contentLength = totalLength;
        error = failed;
        finished = true;
        ended = true;
    }

private:
    std::atomic<bool> ended{false};
};

// The routes to try for an address (proxyRoutesFor, unless a test gives its own).
using RouteLookup = std::function<std::vector<ProxyRoute>(const std::string& address)>;

struct DownloadOptions
{
    NetworkPolicy policy;
    // Carry on from a partial file left by an earlier attempt or run, where it is still the
    // same file on the server. Without it, a partial file is dropped and all is fetched anew.
    bool resume = true;
    // Empty: the desktop's settings and the environment. It may take any time (automatic
    // configuration, WPAD) and cannot be cancelled: a task destroyed meanwhile leaves it
    // behind on a thread of its own.
    RouteLookup routes;
    // Told how far the file holds good bytes, for an unpack that follows the archive as it
    // arrives. Optional.
    std::shared_ptr<ArchiveFeed> feed;
};

// Starts fetching an HTTPS address into target on a thread of its own and returns at once;
// connecting, its failures and every retry happen on that thread. It reports to listener
// as the framework's download tasks do: progress(task, bytesSoFar, total) before each block
// is written (total -1 when the server announced none), then finished(task, success) once,
// unless the task is destroyed first, which stops the transfer (and any wait) at once and
// keeps the partial file for the next run. No exception leaves the transfer's thread: one
// ends the download as a failure.
//
// The body goes to "<target>.partial" in blocks of downloadBlockSize bytes, so memory does
// not grow with the download, and becomes target by a rename only when complete; an earlier
// file at target is removed at the start. Null only when no thread could be started.
[[nodiscard]] std::unique_ptr<DownloadTask>
downloadToFile(const juce::String& address, const juce::File& target,
               juce::URL::DownloadTaskListener* listener, const DownloadOptions& options = {});

inline constexpr size_t downloadBlockSize = 256 * 1024;
} // namespace OnlineInstaller::Core
