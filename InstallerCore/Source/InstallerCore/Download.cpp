#include "Download.h"

#include "DiskSpace.h"
#include "HttpResponse.h"
#include "PartialDownload.h"
#include "ProxyRoutes.h"
#include "TransferAttempt.h"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

namespace OnlineInstaller::Core
{
namespace
{
using Clock = std::chrono::steady_clock;

// How one attempt ended, for the retry loop.
struct Outcome
{
    enum class Next
    {
        complete, // the partial file holds the whole archive
        retry,    // try again after a wait
        restart,  // drop the partial file and try again at once
        fail,     // give up
        cancelled,
    };
    Next next = Next::fail;
    FailureCause cause;
    std::string reason;
    std::optional<std::chrono::milliseconds> retryAfter;
    bool discardPartial = false;
};

std::string bytesText(std::int64_t bytes)
{
    return std::to_string(bytes) + " bytes";
}

class CurlDownloadTask final : public DownloadTask, private AttemptReceiver
{
public:
    CurlDownloadTask(const juce::String& addressToUse, const juce::File& target,
                     juce::URL::DownloadTaskListener* listenerToUse,
                     const DownloadOptions& optionsToUse)
        : address(addressToUse.toStdString())
        , listener(listenerToUse)
        , options(optionsToUse)
        , files(target.getFullPathName().toStdString())
        , attempt(options.policy)
    {
        targetLocation = target;
        block.reserve(downloadBlockSize);
    }

    ~CurlDownloadTask() override
    {
        std::shared_ptr<RouteLookupState> lookup;
        {
            // Once this is set, no call reaches the listener any more.
            std::lock_guard<std::mutex> reporting(listenerMutex);
            std::lock_guard<std::mutex> lock(waitMutex);
            cancelled = true;
            lookup = routeLookup;
        }
        waitEnded.notify_all();
        if (lookup != nullptr)
            lookup->wake();
        attempt.cancel();
        // Every wait of the worker ends at cancel; only the route lookup may not, and the
        // worker does not wait for that.
        if (worker.joinable())
            worker.join();
        closeFile();
        // A transfer given up before its end: a follower waits no longer.
        if (options.feed != nullptr && !endReported)
            options.feed->ended(false);
    }

    bool start()
    {
        try
        {
            worker = std::thread([this] { run(); });
            return true;
        }
        catch (const std::system_error&)
        {
            return false;
        }
    }

    std::optional<TransferFailure> failure() const override
    {
        std::lock_guard<std::mutex> lock(resultMutex);
        return result;
    }
    bool wasResumed() const override
    {
        std::lock_guard<std::mutex> lock(resultMutex);
        return resultResumed;
    }

private:
    // The proxy lookup on a thread of its own: it cannot be cancelled, so a task destroyed
    // meanwhile leaves it behind; it holds nothing of the task.
    struct RouteLookupState
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<std::vector<ProxyRoute>> routes;

        void wake()
        {
            std::lock_guard<std::mutex> lock(mutex);
            changed.notify_all();
        }
    };

    // The routes, or nothing when the task was cancelled first.
    std::optional<std::vector<ProxyRoute>> lookUpRoutes()
    {
        auto state = std::make_shared<RouteLookupState>();
        {
            std::lock_guard<std::mutex> lock(waitMutex);
            if (cancelled)
                return std::nullopt;
            routeLookup = state;
        }
        std::thread(
            [state, address = address, lookup = options.routes]
            {
                std::vector<ProxyRoute> found;
                try
                {
                    found = lookup ? lookup(address) : proxyRoutesFor(address);
                }
                catch (...)
                {
                    found.clear();
                }
                if (found.empty())
                    found.emplace_back(); // straight to the server
                std::lock_guard<std::mutex> lock(state->mutex);
                state->routes = std::move(found);
                state->changed.notify_all();
            })
            .detach();
        std::unique_lock<std::mutex> lock(state->mutex);
        state->changed.wait(lock, [&] { return state->routes.has_value() || cancelled.load(); });
        return state->routes;
    }

    void run() noexcept
    {
        try
        {
            transfer();
        }
        catch (const std::bad_alloc&)
        {
            FailureCause cause;
            cause.kind = FailureKind::outOfMemory;
            end(TransferFailure{cause, "not enough memory for the download", answered});
        }
        catch (const std::exception& e)
        {
            end(TransferFailure{{}, std::string("the download failed: ") + e.what(), answered});
        }
        catch (...)
        {
            end(TransferFailure{
                {}, "the download failed with an exception of unknown type", answered});
        }
    }

    void transfer()
    {
        // An archive left by an earlier run must never pass for this download's.
        ::unlink(files.archivePath().c_str());
        if (!options.resume)
            files.discard();

        auto found = lookUpRoutes();
        if (!found)
            return;
        routes = std::move(*found);
        usesProxy = std::any_of(routes.begin(), routes.end(),
                                [](const ProxyRoute& route) { return !route.isDirect(); });
        std::string listed;
        for (const auto& route : routes)
            listed += (listed.empty() ? "" : ", ") + route.describe();
        spdlog::debug("download routes: {}", listed);

        std::mt19937 random(std::random_device{}());
        const auto began = Clock::now();
        const int attempts = options.policy.attempts();
        for (int number = 1;; ++number)
        {
            const Outcome outcome = attemptOnce();
            if (outcome.next == Outcome::Next::cancelled || cancelled)
                return;
            if (outcome.discardPartial)
                files.discard();
            if (outcome.next == Outcome::Next::complete)
            {
                if (files.complete())
                    return end(std::nullopt);
                FailureCause cause;
                cause.kind = FailureKind::cacheNotWritable;
                return end(TransferFailure{cause,
                                           "cannot rename " + files.partialPath() + " to " +
                                               files.archivePath() + ": " + std::strerror(errno),
                                           answered});
            }
            if (outcome.next == Outcome::Next::fail)
                return end(TransferFailure{outcome.cause, outcome.reason, answered});

            auto wait = outcome.next == Outcome::Next::restart
                            ? std::chrono::milliseconds(0)
                            : retryWait(options.policy, number - 1, outcome.retryAfter, random);
            if (number >= attempts || Clock::now() + wait - began > options.policy.giveUpAfter)
                return end(TransferFailure{outcome.cause, outcome.reason, answered});

            spdlog::info("download attempt {} of {} after: {}; waiting {:.1f} s", number + 1,
                         attempts, outcome.reason, static_cast<double>(wait.count()) / 1000.0);
            report(
                [this](juce::URL::DownloadTaskListener& to)
                {
                    if (auto* retrying = dynamic_cast<DownloadListener*>(&to))
                        retrying->reconnecting(this);
                });
            std::unique_lock<std::mutex> lock(waitMutex);
            if (waitEnded.wait_for(lock, wait, [this] { return cancelled.load(); }))
                return;
        }
    }

    // Once per task, on its thread: publishes the outcome, then tells the listener.
    void end(std::optional<TransferFailure> failure) noexcept
    {
        if (endReported)
            return;
        endReported = true;
        const bool failed = failure.has_value();
        {
            std::lock_guard<std::mutex> lock(resultMutex);
            result = std::move(failure);
            resultResumed = resumed;
        }
        if (options.feed != nullptr)
            options.feed->ended(!failed);
        markFinished(written, announcedLength, failed);
        report([this, failed](juce::URL::DownloadTaskListener& to) { to.finished(this, !failed); });
    }

    // Calls the listener unless the task is being destroyed; what the listener throws stays
    // here.
    template <typename Call>
    void report(Call call) noexcept
    {
        std::lock_guard<std::mutex> lock(listenerMutex);
        if (cancelled || listener == nullptr)
            return;
        try
        {
            call(*listener);
        }
        catch (...)
        {
        }
    }

    // One request: for the rest of a valid partial file, else for the whole.
    Outcome attemptOnce()
    {
        AttemptRequest request;
        request.address = address;
        expectedTotal = -1;
        if (const auto point = files.resumePoint(address))
        {
            request.rangeFrom = point->from;
            request.ifRange = point->record.validator;
            expectedTotal = point->record.totalLength;
        }
        else
        {
            files.forgetRecord();
        }
        askedFrom = request.rangeFrom;
        head = ResponseHead();
        accepted = false;
        stop = Outcome();

        const AttemptResult result = performByRoute(request);
        // What arrived stays in the partial file, for the next attempt or the next run.
        const bool flushed = accepted && writeBlock(result.end != AttemptResult::End::cancelled);
        closeFile();

        switch (result.end)
        {
        case AttemptResult::End::cancelled:
            return Outcome{Outcome::Next::cancelled, {}, {}, {}, false};
        case AttemptResult::End::stopped:
            return stop;
        case AttemptResult::End::done:
            break;
        case AttemptResult::End::transient:
        {
            Outcome outcome;
            outcome.next = Outcome::Next::retry;
            outcome.cause = result.cause;
            // Once the server has begun to answer, a failure is a transfer that broke off.
            if (accepted || result.cause.kind == FailureKind::interrupted)
                outcome.cause.kind = FailureKind::interrupted;
            outcome.reason = result.reason;
            return outcome;
        }
        case AttemptResult::End::final:
        {
            Outcome outcome;
            outcome.next = Outcome::Next::fail;
            outcome.cause = result.cause;
            outcome.reason = result.reason;
            return outcome;
        }
        }

        if (!accepted)
        {
            // An answer that ended without a head to judge.
            Outcome outcome;
            outcome.next = Outcome::Next::retry;
            outcome.cause.kind = FailureKind::interrupted;
            outcome.reason = "the update server's answer ended early";
            return outcome;
        }
        if (!flushed)
            return stop;
        if (announcedLength >= 0 && written != announcedLength)
        {
            Outcome outcome;
            outcome.next = Outcome::Next::retry;
            outcome.cause.kind = FailureKind::interrupted;
            outcome.reason = "the body ended after " + std::to_string(written) + " of " +
                             std::to_string(announcedLength) + " bytes";
            return outcome;
        }
        return Outcome{Outcome::Next::complete, {}, {}, {}, false};
    }

    // The request by each route in turn, the one that worked last first, until one reaches
    // the server or fails in a way another route would not mend.
    AttemptResult performByRoute(AttemptRequest& request)
    {
        const auto ordered = rememberedRouteFirst(routes);
        AttemptResult result;
        for (size_t i = 0; i < ordered.size(); ++i)
        {
            request.route = ordered[i];
            result = attempt.perform(request, *this);
            if (result.route == RouteVerdict::reached)
            {
                rememberWorkingRoute(ordered[i]);
                if (!routeLogged || ordered[i] != lastRoute)
                {
                    // Where a proxy is named, which way worked is worth keeping in the log.
                    if (usesProxy)
                        spdlog::info("download route: {}", ordered[i].describe());
                    else
                        spdlog::debug("download route: {}", ordered[i].describe());
                    routeLogged = true;
                    lastRoute = ordered[i];
                }
                break;
            }
            if (result.route != RouteVerdict::unreachable ||
                result.end == AttemptResult::End::cancelled || i + 1 == ordered.size())
                break;
            spdlog::info("download route {} failed: {}; trying {}", ordered[i].describe(),
                         result.reason, ordered[i + 1].describe());
        }
        return result;
    }

    bool stopWith(Outcome::Next next, FailureCause cause, std::string reason, bool discard = false)
    {
        stop.next = next;
        stop.cause = cause;
        stop.reason = std::move(reason);
        stop.discardPartial = discard;
        return false;
    }

    bool onHeaderLine(const std::string& line) override
    {
        if (line != "\r\n" && line != "\n")
        {
            head.addLine(line);
            return true;
        }
        // Trailers after a chunked body end with a blank line too; the answer is judged once.
        if (accepted)
            return true;
        // The end of one answer's head: interim answers and redirects are followed by
        // another one.
        if (head.status < 200 ||
            (head.status >= 300 && head.status < 400 && !head.location.empty()))
            return true;
        answered = true;
        httpCode = head.status;

        const auto verdict =
            judgeResponse(head, askedFrom, expectedTotal, options.policy.archiveLimit(),
                          std::chrono::system_clock::now());
        switch (verdict.action)
        {
        case ResponseVerdict::Action::retry:
            stop.retryAfter = verdict.retryAfter;
            return stopWith(Outcome::Next::retry, verdict.cause, verdict.reason);
        case ResponseVerdict::Action::restart:
            return stopWith(Outcome::Next::restart, verdict.cause, verdict.reason, true);
        case ResponseVerdict::Action::fail:
            return stopWith(Outcome::Next::fail, verdict.cause, verdict.reason,
                            verdict.cause.kind == FailureKind::tooLarge);
        case ResponseVerdict::Action::append:
        case ResponseVerdict::Action::startOver:
            break;
        }

        const bool append = verdict.action == ResponseVerdict::Action::append;
        const std::int64_t startAt = append ? askedFrom : 0;
        if (askedFrom > 0 && !append)
            spdlog::info(
                "download starts again from byte 0: the update server sent the whole file");

        if (verdict.totalLength > 0)
        {
            // Room for the rest of the archive, then for its unpacked copy.
            const auto folder = targetLocation.getParentDirectory().getFullPathName().toStdString();
            const auto available = freeBytes(folder);
            const std::int64_t needed =
                (verdict.totalLength - startAt) + verdict.totalLength + options.policy.spareBytes;
            if (available && *available < needed)
            {
                FailureCause cause;
                cause.kind = FailureKind::diskSpace;
                cause.bytesNeeded = needed;
                cause.bytesFree = *available;
                return stopWith(Outcome::Next::fail, cause,
                                "not enough disk space in " + folder +
                                    " for the download: " + bytesText(needed) + " needed, " +
                                    bytesText(*available) + " free",
                                true);
            }
        }

        if (!openFile(startAt))
            return false;
        if (!append)
        {
            const PartialRecord record{address, verdict.totalLength, head.validator()};
            // Without a validator or a length, a later request could not tell whether its
            // bytes belong to this file: such a download always starts from byte 0.
            if (record.validator.empty() || record.totalLength <= 0 || !files.saveRecord(record))
                files.forgetRecord();
        }
        else
        {
            resumed = true;
            spdlog::info("download resumes at byte {} of {}", startAt, verdict.totalLength);
        }
        announcedLength = verdict.totalLength;
        written = startAt;
        accepted = true;
        return true;
    }

    bool onBody(const char* data, size_t length) override
    {
        if (!accepted)
            return false;
        const std::int64_t after = written + static_cast<std::int64_t>(block.size() + length);
        const std::int64_t limit =
            announcedLength >= 0 ? announcedLength : options.policy.archiveLimit();
        if (after > limit)
        {
            FailureCause cause;
            cause.kind = FailureKind::tooLarge;
            return stopWith(Outcome::Next::fail, cause,
                            "the update server sent more than " + std::to_string(limit) +
                                (announcedLength >= 0 ? " bytes, the length it announced"
                                                      : " bytes, the largest accepted archive"),
                            true);
        }
        for (size_t used = 0; used < length;)
        {
            const size_t take = std::min(downloadBlockSize - block.size(), length - used);
            block.insert(block.end(), data + used, data + used + take);
            used += take;
            if (block.size() == downloadBlockSize && !writeBlock(true))
                return false;
        }
        return true;
    }

    bool openFile(std::int64_t startAt)
    {
        const auto& path = files.partialPath();
        // From byte 0 the file is made anew rather than cut to length 0: ext4 writes a file
        // that was cut to length 0 out to disk when it is closed (its auto_da_alloc
        // heuristic), and the close waits until the whole archive is submitted. That put
        // a flush of the archive between the download and the unpack, with the unpack's
        // own writes competing against it. Only when the old file cannot be removed is it
        // cut instead.
        const bool fresh = startAt == 0 && (::unlink(path.c_str()) == 0 || errno == ENOENT);
        // Readable too: an unpack that follows the download reads the file through a copy of
        // this descriptor.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (fresh ? O_EXCL : 0), 0666);
        if (options.feed != nullptr)
            options.feed->rewinding(static_cast<std::uint64_t>(startAt));
        if (fd < 0 || (!fresh && ::ftruncate(fd, startAt) != 0) ||
            ::lseek(fd, startAt, SEEK_SET) != startAt)
            return writeFailure();
        if (options.feed != nullptr)
            options.feed->opened(fd, static_cast<std::uint64_t>(startAt));
        return true;
    }

    void closeFile()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    bool writeFailure()
    {
        const int code = errno;
        FailureCause cause;
        cause.kind = (code == ENOSPC || code == EDQUOT) ? FailureKind::diskSpace
                                                        : FailureKind::cacheNotWritable;
        if (cause.kind == FailureKind::diskSpace)
            if (const auto available =
                    freeBytes(targetLocation.getParentDirectory().getFullPathName().toStdString()))
                cause.bytesFree = *available;
        closeFile();
        return stopWith(Outcome::Next::fail, cause,
                        "cannot write " + files.partialPath() + ": " + std::strerror(code), true);
    }

    // Reports the bytes written so far (unless the task is being cancelled), then writes the
    // block.
    bool writeBlock(bool reportFirst)
    {
        if (block.empty())
            return true;
        if (reportFirst)
            report([this](juce::URL::DownloadTaskListener& to)
                   { to.progress(this, written, announcedLength); });
        const char* data = block.data();
        size_t left = block.size();
        while (left > 0)
        {
            const ssize_t written = ::write(fd, data, left);
            if (written < 0)
            {
                if (errno == EINTR)
                    continue;
                block.clear();
                return writeFailure();
            }
            data += written;
            left -= static_cast<size_t>(written);
        }
        written += static_cast<juce::int64>(block.size());
        block.clear();
        if (options.feed != nullptr)
            options.feed->wrote(static_cast<std::uint64_t>(written));
        return true;
    }

    const std::string address;
    std::vector<ProxyRoute> routes;
    bool usesProxy = false;
    bool routeLogged = false;
    ProxyRoute lastRoute;
    juce::URL::DownloadTaskListener* const listener;
    const DownloadOptions options;
    const PartialDownload files;
    TransferAttempt attempt;
    std::thread worker;

    std::mutex waitMutex;
    std::condition_variable waitEnded;
    std::atomic<bool> cancelled{false};
    std::shared_ptr<RouteLookupState> routeLookup; // set under waitMutex
    // Held while the listener is called, and by the destructor while it cancels.
    std::mutex listenerMutex;

    // What others may ask, once the worker has ended.
    mutable std::mutex resultMutex;
    std::optional<TransferFailure> result;
    bool resultResumed = false;

    // The worker's own.
    bool endReported = false;
    bool resumed = false;
    bool answered = false;
    std::int64_t written = 0;
    std::int64_t announcedLength = -1;

    // The attempt under way.
    ResponseHead head;
    std::int64_t askedFrom = 0;
    std::int64_t expectedTotal = -1;
    bool accepted = false;
    Outcome stop;
    int fd = -1;
    std::vector<char> block;
};
} // namespace

std::unique_ptr<DownloadTask> downloadToFile(const juce::String& address, const juce::File& target,
                                             juce::URL::DownloadTaskListener* listener,
                                             const DownloadOptions& options)
{
    auto task = std::make_unique<CurlDownloadTask>(address, target, listener, options);
    if (!task->start())
        return nullptr;
    return task;
}
} // namespace OnlineInstaller::Core
